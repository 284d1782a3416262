// The client-span interceptor for traced gRPC channels (connections to
// several hosts): one client span per call, as a child of the span of the
// calling request, with the trace context written into the call's metadata.
//
// Wiring, two lines:
//   - the connection factory installs NewClientInterceptorFactory() on the
//     channels whose calls are traced (MultiHostInterceptors() in
//     pkg/api/grpc/client/interceptors.cc returns it);
//   - the code that makes a call holds a ClientCallScope over the request's
//     context while the (synchronous) call runs (in Call() of
//     pkg/api/grpc/client/call.h, beside the CallScope):
//
//       pkg::tracing::ClientCallScope trace_scope(ctx);
//       grpc::Status st = stub->GetRecord(&client_context, req, &reply);
//
// Channels without the interceptor send no trace context, whatever the scope.
// With tracing disabled the interceptor records and sends nothing.
#pragma once

#include <grpcpp/support/client_interceptor.h>

#include <memory>

#include "pkg/core/context.h"

namespace pkg::tracing {

// Makes `ctx` the parent of the client spans opened by calls that this
// thread starts while the scope lives. Scopes nest; the innermost wins.
class ClientCallScope {
 public:
  explicit ClientCallScope(const Context& ctx);
  ~ClientCallScope();
  ClientCallScope(const ClientCallScope&) = delete;
  ClientCallScope& operator=(const ClientCallScope&) = delete;

 private:
  const Context* previous_;
};

// Spans are named after the method without its leading "/"
// ("api_video.Api/GetRecord") and carry the attributes of StartClientSpan
// (pkg/tracing/grpc_client.h) and the call's status code; a call that does
// not end OK marks its span failed with the status message.
std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface>
NewClientInterceptorFactory();

}  // namespace pkg::tracing
