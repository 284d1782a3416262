#include "internal/app/app.h"

#include "internal/api/adapters/audit_service/audit_service.h"
#include "internal/api/adapters/clients_api/clients_api.h"
#include "internal/api/adapters/video_api/video_api.h"
#include "pkg/core/format.h"

namespace app {

pkg::Status App::Start() {
  // The platform service clients, in this order. A missing entry fails like
  // a client that cannot be built: logged, and start-up ends.
  auto entry = [&](const char* name) -> pkg::Result<const pkg::config::GRPCClient*> {
    auto found = config_.GetServicesGRPCByName(name);
    if (!found) return pkg::Fail(pkg::Errorf("grpc service %s not found in config", name));
    return found.get();
  };
  auto failed = [&](const pkg::Error& err) {
    logger_.Errorf("%v", err);
    return pkg::Fail(err);
  };

  auto clients_entry = entry("client_api");
  if (!clients_entry) return failed(clients_entry.error());
  auto clients_api = adapters::clients_api::NewClient(**clients_entry, logger_);
  if (!clients_api) return failed(clients_api.error());

  auto video_entry = entry("api_video_service");
  if (!video_entry) return failed(video_entry.error());
  auto video_api =
      adapters::video_api::NewClient(**video_entry, config_.Application.RecordsS3ID, logger_);
  if (!video_api) return failed(video_api.error());

  auto audit_entry = entry("audit_service");
  if (!audit_entry) return failed(audit_entry.error());
  auto audit_service = adapters::audit_service::NewClient(**audit_entry, logger_);
  if (!audit_service) return failed(audit_service.error());

  return pkg::Ok();
}

}  // namespace app
