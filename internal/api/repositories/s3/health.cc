/*
 * Decides whether the object store counts as ready while keeping requests to it few. A check first
 * compares the clock with the deadline left by the last successful probe; past it, the check
 * enters a shared probe that asks for a bucket's location and judges the reply by its error code.
 * Success moves the deadline forward, while failure leaves it alone, so later checks ask the store
 * again.
 */
#include "internal/api/repositories/s3/health.h"

#include <atomic>
#include <chrono>

#include "pkg/core/uuid.h"
#include "pkg/tools/health/shared_probe.h"

namespace repositories::s3 {
namespace {

using Clock = std::chrono::steady_clock;

// Shorter than the client's default limit of 30 s, and it spans the client's retries and waits
// too.
constexpr auto kProbeTimeout = std::chrono::seconds(3);
constexpr auto kCacheFor = std::chrono::seconds(10);
constexpr const char* kConnectionFailed = "s3 connection failed";

class S3HealthCheckService final : public pkg::tools::health::MonitoredService {
 public:
  S3HealthCheckService(std::shared_ptr<const Client> client, std::string error_status,
                       pkg::logger::Logger logger)
      : client_(std::move(client)),
        errorStatus_(std::move(error_status)),
        logger_(logger.Named("HealthCheck")) {}

  pkg::Status Check() override {
    if (!client_) return pkg::Fail(pkg::tools::health::kComponentNotInitialized);
    if (Clock::now().time_since_epoch().count() < upUntil_.load(std::memory_order_acquire)) {
      return pkg::Ok();  // the cached "s3" entry is still alive
    }
    // One probe at a time: a check that finds a probe in flight waits for its
    // outcome instead of starting another.
    const bool up = probe_.Run([this] {
      const bool ok = Probe();
      if (ok) {
        // Counted from the end of the probe: one that starts at 100 s and succeeds at 102 s covers
        // checks until 112 s.
        upUntil_.store((Clock::now() + kCacheFor).time_since_epoch().count(),
                       std::memory_order_release);
      }
      return ok;
    });
    if (up) return pkg::Ok();
    // Logged outside the shared run, so each check that waited for a failed probe writes its own
    // line.
    logger_.Errorf(kConnectionFailed);
    return pkg::Fail(kConnectionFailed);
  }

  std::string ErrorStatus() const override { return errorStatus_; }
  std::string Name() const override { return "S3"; }

 private:
  bool Probe() const {
    const std::string bucket = "probe-health-" + pkg::NewUuidString();
    auto ctx = pkg::Context::Background().WithTimeout(kProbeTimeout);
    auto location = client_->GetBucketLocation(ctx, bucket);
    if (location) return true;
    const std::string& code = location.error().code;
    // The random bucket need not exist: either code shows that the store received the request and
    // ruled on it.
    return code == "AccessDenied" || code == "NoSuchBucket";
  }

  std::shared_ptr<const Client> client_;
  std::string errorStatus_;
  pkg::logger::Logger logger_;
  // End of the cached "up" result, in steady-clock ticks.
  std::atomic<Clock::rep> upUntil_{0};
  pkg::tools::health::SharedProbe probe_;
};

}  // namespace

std::shared_ptr<pkg::tools::health::MonitoredService> NewS3HealthCheckService(
    std::shared_ptr<const Client> client, std::string error_status, pkg::logger::Logger logger) {
  return std::make_shared<S3HealthCheckService>(std::move(client), std::move(error_status),
                                                std::move(logger));
}

}  // namespace repositories::s3
