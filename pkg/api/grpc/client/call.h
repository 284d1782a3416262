// One unary call under a request Context: the context's deadline, cancellation
// and outgoing metadata (the request ID) go with the call, and a failure comes
// back as an Error whose text is "rpc error: code = <CodeName> desc = <message>".
#pragma once

#include <grpcpp/client_context.h>
#include <grpcpp/support/status.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <semaphore>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>

#include "pkg/api/grpc/client/client.h"
#include "pkg/core/blocking_wait.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/tracing/grpc_interceptor.h"

namespace pkg::grpc_client {

// Description of the failure of a call on a connection without hosts.
inline constexpr const char* kNoAddresses = "no addresses to connect to";

// Canonical name of a status code: "OK", "Canceled", "NotFound",
// "PermissionDenied", "DeadlineExceeded", "Unavailable", ...; "Code(<n>)" for
// a number outside the canonical set.
std::string CodeName(::grpc::StatusCode code);

// The error of a failed call: "rpc error: code = <CodeName> desc = <message>".
// When the call ended because `ctx` was cancelled or its deadline passed, the
// message is "context canceled" or "context deadline exceeded".
Error StatusError(const ::grpc::Status& status, const Context& ctx);

// The client context of one call, bound to a request context: a deadline
// (the context's or `timeout` from now, whichever comes first), the context's
// outgoing metadata, and a cancellation of the call when the request context
// is cancelled. Lives on the calling thread for the call's duration.
class CallScope {
 public:
  CallScope(const Context& ctx, std::chrono::nanoseconds timeout);
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;

  // Not OK when the call must not be made: the context is already cancelled
  // or past its deadline, or the metadata holds a key or value gRPC cannot
  // send (the call is refused rather than handed to gRPC).
  const ::grpc::Status& early() const { return early_; }
  ::grpc::ClientContext* client_context() { return &client_; }

 private:
  struct Canceller {
    ::grpc::ClientContext* client;
    void operator()() const { client->TryCancel(); }
  };

  ::grpc::ClientContext client_;
  ::grpc::Status early_;
  // Declared after client_: destroyed first, so no cancellation can reach a
  // destroyed client context.
  std::optional<std::stop_callback<Canceller>> on_stop_;
};

// The end of one call started on gRPC's callback machinery: the calling
// thread sleeps in Wait() on a futex until gRPC's own threads deliver the
// status, so a waiting caller costs one wake-up and no polling.
class Completion {
 public:
  // The callback to hand to the call; must be invoked exactly once.
  std::function<void(::grpc::Status)> Callback() {
    return [this](::grpc::Status status) {
      status_ = std::move(status);
      done_.release();
    };
  }
  // Blocks until the callback ran; returns its status. A declared wait: the
  // worker pool may run queued requests on the core meanwhile.
  ::grpc::Status Wait() {
    BlockingWait blocking;
    done_.acquire();
    return std::move(status_);
  }

 private:
  ::grpc::Status status_;
  std::binary_semaphore done_{0};
};

// The callback-API form of a unary method of `Service`, for example
// `&api_video::Api::StubInterface::async_interface::GetUserIDByToken`.
template <class Service, class Request, class Reply>
using AsyncMethod = void (Service::StubInterface::async_interface::*)(
    ::grpc::ClientContext*, const Request*, Reply*, std::function<void(::grpc::Status)>);

// Makes one unary call of `method` on the next channel of `stubs` under
// `ctx`, bounded by the connection's call timeout, and waits for its end.
// An outstanding call holds no gRPC thread: it is driven by gRPC's small
// fixed set of callback threads, which wake this caller when it ends. On
// failure returns StatusError of the call's status; a connection without
// hosts fails with Unavailable "no addresses to connect to".
template <class Service, class Request, class Reply>
Status Call(const Context& ctx, const Stubs<Service>& stubs,
            AsyncMethod<Service, Request, Reply> method, const Request& request, Reply* reply) {
  auto* stub = stubs.Next();
  if (stub == nullptr) {
    return Fail(StatusError(::grpc::Status(::grpc::StatusCode::UNAVAILABLE, kNoAddresses), ctx));
  }
  CallScope scope(ctx, stubs.call_timeout());
  if (!scope.early().ok()) return Fail(StatusError(scope.early(), ctx));
  // The parent of the client span a traced connection opens for this call.
  pkg::tracing::ClientCallScope trace_scope(ctx);
  Completion completion;
  (stub->async()->*method)(scope.client_context(), &request, reply, completion.Callback());
  const ::grpc::Status status = completion.Wait();
  if (status.ok()) return Ok();
  return Fail(StatusError(status, ctx));
}

// Starts the same call as Call and returns at once: `done` gets the call's
// outcome and its reply, on one of gRPC's callback threads (or on the calling
// thread when the call is refused before it starts). `ctx` bounds the call as
// in Call, and its cancellation cancels it.
template <class Service, class Request, class Reply>
void StartCall(const Context& ctx, const Stubs<Service>& stubs,
               AsyncMethod<Service, Request, Reply> method, Request request,
               std::type_identity_t<std::function<void(Status, Reply&)>> done) {
  auto* stub = stubs.Next();
  if (stub == nullptr) {
    Reply none;
    done(Fail(StatusError(::grpc::Status(::grpc::StatusCode::UNAVAILABLE, kNoAddresses), ctx)),
         none);
    return;
  }
  // What the call needs until it ends, freed by its completion.
  struct Pending {
    Pending(const Context& c, std::chrono::nanoseconds timeout, Request r,
            std::function<void(Status, Reply&)> d)
        : ctx(c), scope(c, timeout), request(std::move(r)), done(std::move(d)) {}
    Context ctx;
    CallScope scope;
    Request request;
    Reply reply;
    std::function<void(Status, Reply&)> done;
  };
  auto* pending = new Pending(ctx, stubs.call_timeout(), std::move(request), std::move(done));
  if (!pending->scope.early().ok()) {
    std::unique_ptr<Pending> gone(pending);
    gone->done(Fail(StatusError(gone->scope.early(), gone->ctx)), gone->reply);
    return;
  }
  pkg::tracing::ClientCallScope trace_scope(ctx);
  (stub->async()->*method)(pending->scope.client_context(), &pending->request, &pending->reply,
                           [pending](::grpc::Status status) {
                             std::unique_ptr<Pending> gone(pending);
                             if (status.ok()) {
                               gone->done(Ok(), gone->reply);
                             } else {
                               gone->done(Fail(StatusError(status, gone->ctx)), gone->reply);
                             }
                           });
}

}  // namespace pkg::grpc_client
