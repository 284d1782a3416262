#include "pkg/api/grpc/client/client.h"
#include "pkg/tracing/grpc_interceptor.h"

namespace pkg::grpc_client {

// Calls on multi-host connections open client spans and carry the trace
// context in their metadata (inert while tracing is disabled).
std::vector<std::unique_ptr<::grpc::experimental::ClientInterceptorFactoryInterface>>
MultiHostInterceptors() {
  std::vector<std::unique_ptr<::grpc::experimental::ClientInterceptorFactoryInterface>> out;
  out.push_back(pkg::tracing::NewClientInterceptorFactory());
  return out;
}

}  // namespace pkg::grpc_client
