/*
 * Traces gRPC calls from inside the channel. A ClientCallScope publishes the request's context in
 * a thread-local; the interceptor made for a call reads it and starts the span. Later hooks inject
 * the trace context into the initial metadata and end the span once the status arrives.
 */
#include "pkg/tracing/grpc_interceptor.h"

#include <grpcpp/support/interceptor.h>

#include "pkg/tracing/grpc_client.h"
#include "pkg/tracing/propagation.h"

namespace pkg::tracing {
namespace {

// Borrowed pointer, null outside a scope; the context must outlive the ClientCallScope that set
// it.
thread_local const Context* t_call_context = nullptr;

// Writes into the call's initial metadata (a multimap).
class MultimapCarrier final : public TextMapCarrier {
 public:
  explicit MultimapCarrier(std::multimap<std::string, std::string>& m) : m_(m) {}
  std::string_view Get(std::string_view key) const override {
    auto it = m_.find(std::string(key));
    return it == m_.end() ? std::string_view() : std::string_view(it->second);
  }
  void Set(std::string_view key, std::string_view value) override {
    std::string k(key);
    // emplace on a multimap would add a second value beside the old one, so the key is cleared
    // first.
    m_.erase(k);
    m_.emplace(std::move(k), std::string(value));
  }

 private:
  std::multimap<std::string, std::string>& m_;
};

class ClientSpanInterceptor final : public grpc::experimental::Interceptor {
 public:
  explicit ClientSpanInterceptor(grpc::experimental::ClientRpcInfo* info) {
    const Context& parent = t_call_context ? *t_call_context : Context::Background();
    // No target is passed, so these spans carry no server.address.
    auto [ctx, span] = StartClientSpan(parent, info->method() ? info->method() : "");
    ctx_ = std::move(ctx);
    span_ = std::move(span);
  }

  void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override {
    using grpc::experimental::InterceptionHookPoints;
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::PRE_SEND_INITIAL_METADATA)) {
      if (auto* md = methods->GetSendInitialMetadata()) {
        MultimapCarrier carrier(*md);
        // StartClientSpan put the trace context in the metadata held by ctx_, but gRPC sends this
        // multimap, so it is injected here as well.
        GetTextMapPropagator().Inject(ctx_, carrier);
      }
    }
    if (methods->QueryInterceptionHookPoint(InterceptionHookPoints::POST_RECV_STATUS)) {
      if (const grpc::Status* st = methods->GetRecvStatus()) {
        EndClientSpan(span_.span(), st->error_code(), st->error_message());
      }
      span_.span().End();  // the interceptor itself lives as long as the call's context
    }
    // Hands the batch back to gRPC; without it the call would stall.
    methods->Proceed();
  }

 private:
  Context ctx_ = Context::Background();
  SpanGuard span_;
};

class Factory final : public grpc::experimental::ClientInterceptorFactoryInterface {
 public:
  grpc::experimental::Interceptor* CreateClientInterceptor(
      grpc::experimental::ClientRpcInfo* info) override {
    return new ClientSpanInterceptor(info);
  }
};

}  // namespace

ClientCallScope::ClientCallScope(const Context& ctx) : previous_(t_call_context) {
  t_call_context = &ctx;
}

// Restoring the saved pointer is what makes nesting work, so scopes must end in reverse order of
// creation, on the thread that made them.
ClientCallScope::~ClientCallScope() { t_call_context = previous_; }

std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface>
NewClientInterceptorFactory() {
  return std::make_unique<Factory>();
}

}  // namespace pkg::tracing
