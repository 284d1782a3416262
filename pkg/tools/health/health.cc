/*
 * Runs the checks of all components in parallel and folds their results into one readiness answer.
 * Check gives each component its own slot in a vector, waits for the threads and passes the vector
 * to Merge, which goes through it in component order whatever order the checks ended in.
 * CheckReady picks the HTTP code from the merged status and sends the JSON text.
 */
#include "pkg/tools/health/health.h"

#include <thread>

#include "pkg/core/format.h"
#include "pkg/core/json_writer.h"

namespace pkg::tools::health {

std::string HCResponse::ToJSON() const {
  JsonWriter w;
  w.BeginObject().Key("status").String(Status).Key("health").BeginObject();
  // "errors" takes its place among the component names in byte order.
  bool errors_written = false;
  // Runs before the first name that sorts after "errors", or after the loop when there is none, as
  // with "Alpha" and "err".
  auto write_errors = [&] {
    w.Key("errors").BeginArray();
    for (const auto& e : Errors) w.String(e);
    w.EndArray();
    errors_written = true;
  };
  for (const auto& [name, ok] : Health) {
    if (!errors_written && name > "errors") write_errors();
    if (name == "errors") continue;  // the list wins over a component of that name
    w.Key(name).Bool(ok);
  }
  if (!errors_written) write_errors();
  w.EndObject().EndObject();
  return w.Take();
}

HCResponse Merge(const std::vector<CheckOutcome>& outcomes) {
  HCResponse res;
  for (const auto& o : outcomes) {
    // Skipped before its name enters Health, so the component shows neither as up nor as down.
    if (o.error && o.error->Text() == kComponentNotInitialized) continue;
    res.Health[o.name] = true;
    if (!o.error) continue;
    res.Errors.push_back(Sprintf("%s: %s", o.name, o.error->Text()));
    res.Health[o.name] = false;
    if (o.error_status == kStatusWarn && res.Status != kStatusFail) {
      res.Status = kStatusWarn;
    } else if (o.error_status == kStatusFail) {
      res.Status = kStatusFail;
    }
  }
  return res;
}

ExtendedHealthCheckService::ExtendedHealthCheckService(
    logger::Logger logger, std::vector<std::shared_ptr<MonitoredService>> components)
    : logger_(std::move(logger)), components_(std::move(components)) {}

HCResponse ExtendedHealthCheckService::Check() const {
  // Sized up front: each thread writes only its own element, so no lock is needed.
  std::vector<CheckOutcome> outcomes(components_.size());
  auto run = [&](size_t i) {
    MonitoredService& c = *components_[i];
    CheckOutcome& o = outcomes[i];
    o.name = c.Name();
    o.error_status = c.ErrorStatus();
    // An exception that escapes a thread's function ends the process, so a std::exception from
    // Check becomes a failed outcome.
    try {
      if (auto st = c.Check(); !st) o.error = st.error();
    } catch (const std::exception& e) {
      o.error = Error(e.what());
    }
  };
  // One thread per component; the last one runs on the calling thread.
  std::vector<std::jthread> threads;
  // Written as i + 1 < size() because size() - 1 would wrap round for an empty list.
  for (size_t i = 0; i + 1 < components_.size(); ++i) threads.emplace_back(run, i);
  if (!components_.empty()) run(components_.size() - 1);
  threads.clear();  // joins
  return Merge(outcomes);
}

Status ExtendedHealthCheckService::CheckReady(api::httpserver::Request& r) const {
  HCResponse res = Check();
  r.response().JSON(res.Status == kStatusFail ? 504 : 200, res.ToJSON());
  return Ok();
}

std::shared_ptr<ExtendedHealthCheckService> NewExtendedHealthCheckService(
    logger::Logger logger, std::vector<std::shared_ptr<MonitoredService>> components) {
  // Check dereferences the pointers untested, so nulls must go first; a list of nulls alone also
  // logs the warning.
  std::erase(components, nullptr);
  if (components.empty()) logger.Warnf("No components provided to ExtendedHealthCheckService");
  return std::make_shared<ExtendedHealthCheckService>(std::move(logger), std::move(components));
}

}  // namespace pkg::tools::health
