#include "internal/app/app.h"

#include "pkg/tools/errors.h"

namespace app {

const pkg::Error& StartupAborted() {
  static const pkg::Error aborted("start-up aborted");
  return aborted;
}

pkg::Status App::Start() {
  // The error service: stateless, shared by the token middleware and handlers.
  pkg::tools::ErrorsService errors_service;
  (void)errors_service;
  return pkg::Ok();
}

}  // namespace app
