// One unary call under a request Context: the context's deadline, cancellation
// and outgoing metadata (the request ID) go with the call, and a failure comes
// back as an Error whose text is "rpc error: code = <CodeName> desc = <message>".
#pragma once

#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <grpcpp/client_context.h>
#include <grpcpp/support/status.h>

#include "pkg/core/context.h"
#include "pkg/tracing/grpc_interceptor.h"
#include "pkg/core/error.h"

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

// The client context of one call, bound to a request context: its deadline,
// its outgoing metadata, and a cancellation of the call when the request
// context is cancelled. Lives on the calling thread for the call's duration.
class CallScope {
 public:
  explicit CallScope(const Context& ctx);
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

// Makes one unary call with `stub` (null: a connection without hosts) under
// `ctx`. On failure returns StatusError of the call's status.
template <class Stub, class Request, class Reply>
Status Call(const Context& ctx, Stub* stub,
            ::grpc::Status (Stub::*method)(::grpc::ClientContext*, const Request&, Reply*),
            const Request& request, Reply* reply) {
  if (stub == nullptr) {
    return Fail(StatusError(::grpc::Status(::grpc::StatusCode::UNAVAILABLE, kNoAddresses), ctx));
  }
  CallScope scope(ctx);
  if (!scope.early().ok()) return Fail(StatusError(scope.early(), ctx));
  // The parent of the client span a traced connection opens for this call.
  pkg::tracing::ClientCallScope trace_scope(ctx);
  const ::grpc::Status status = (stub->*method)(scope.client_context(), request, reply);
  if (status.ok()) return Ok();
  return Fail(StatusError(status, ctx));
}

}  // namespace pkg::grpc_client
