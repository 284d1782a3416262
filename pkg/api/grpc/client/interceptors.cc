#include "pkg/api/grpc/client/client.h"

namespace pkg::grpc_client {

// TRACING SLOT: the tracing layer returns its client-span interceptor factory
// here. Until then calls on multi-host connections carry no client spans.
std::vector<std::unique_ptr<::grpc::experimental::ClientInterceptorFactoryInterface>>
MultiHostInterceptors() {
  return {};
}

}  // namespace pkg::grpc_client
