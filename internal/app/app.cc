#include "internal/app/app.h"

#include <string>

#include "internal/api/delivery/http/vexa/router.h"
#include "pkg/tools/errors.h"

namespace app {

pkg::Status App::Start() {
  const pkg::Context ctx = pkg::Context::Background();
  pkg::tools::ErrorsService errors_service;

  // The router, serving until the server fails.
  vexa::Router router = vexa::NewRouter(ctx, logger_, /*user_middleware=*/nullptr, errors_service,
                                        /*handler=*/nullptr, /*s3_health=*/nullptr,
                                        config_.Listen.Http);
  const std::string address =
      config_.Listen.Http.Host + ":" + std::to_string(config_.Listen.Http.Port);
  if (auto st = router.Start(address, ""); !st) return st;
  return pkg::Ok();
}

}  // namespace app
