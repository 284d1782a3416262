// Readiness component of the object store.
#pragma once

#include <memory>
#include <string>

#include "internal/api/repositories/s3/client.h"
#include "pkg/logger/logger.h"
#include "pkg/tools/health/monitored_service.h"

namespace repositories::s3 {

// Name() "S3"; ErrorStatus() is `error_status`. Check() passes while a probe
// succeeded less than 10 s ago; otherwise it probes the store with a
// bucket-location request for a random "probe-health-" bucket, limited to 3 s:
// an answer, "AccessDenied" or "NoSuchBucket" count as up; a network failure
// or any other error fails with "s3 connection failed" (logged at error level
// on the "HealthCheck" logger). Concurrent checks share one probe in flight.
// A null client gives "component not initialized".
std::shared_ptr<pkg::tools::health::MonitoredService> NewS3HealthCheckService(
    std::shared_ptr<const Client> client, std::string error_status, pkg::logger::Logger logger);

}  // namespace repositories::s3
