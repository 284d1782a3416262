// Readiness of the service from the state of its components.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/api/http/request.h"
#include "pkg/core/error.h"
#include "pkg/logger/logger.h"
#include "pkg/tools/health/monitored_service.h"

namespace pkg::tools::health {

// The readiness answer: {"status":"OK"|"WARN"|"FAIL","health":{...}} where
// "health" holds "errors" (the list of "<name>: <error>" texts, always
// present) and one boolean per checked component, keys in byte order.
struct HCResponse {
  std::string Status = kStatusOK;
  std::map<std::string, bool> Health;
  std::vector<std::string> Errors;

  // Compact JSON (without the line break that Response::JSON adds).
  std::string ToJSON() const;
};

// One finished check, as CheckReady merges it.
struct CheckOutcome {
  std::string name;
  std::string error_status;    // "WARN" or "FAIL"
  std::optional<Error> error;  // none: the component is fine
};

// Merges outcomes in order: a component whose error is "component not
// initialized" is left out; any other failure records false, appends
// "<name>: <text>" to the errors, and turns the status to "FAIL" (for a
// "FAIL" component) or to "WARN" (for a "WARN" component, unless already
// "FAIL").
HCResponse Merge(const std::vector<CheckOutcome>& outcomes);

// A component that has nothing to check yet: Check() gives "component not
// initialized", so it is left out of the answer.
class UninitializedComponent final : public MonitoredService {
 public:
  explicit UninitializedComponent(std::string name) : name_(std::move(name)) {}
  Status Check() override { return Fail(kComponentNotInitialized); }
  std::string ErrorStatus() const override { return kStatusFail; }
  std::string Name() const override { return name_; }

 private:
  std::string name_;
};

class ExtendedHealthCheckService {
 public:
  ExtendedHealthCheckService(logger::Logger logger,
                             std::vector<std::shared_ptr<MonitoredService>> components);

  // Runs every component's Check() at once (each on its own thread), merges
  // the outcomes, and answers 504 with the HCResponse when the status is
  // "FAIL", else 200.
  Status CheckReady(api::httpserver::Request& r) const;

  // The checks and the merge, without answering.
  HCResponse Check() const;

 private:
  logger::Logger logger_;
  std::vector<std::shared_ptr<MonitoredService>> components_;
};

// Logs "No components provided to ExtendedHealthCheckService" at warning
// level when `components` is empty. Null entries are ignored.
std::shared_ptr<ExtendedHealthCheckService> NewExtendedHealthCheckService(
    logger::Logger logger, std::vector<std::shared_ptr<MonitoredService>> components);

}  // namespace pkg::tools::health
