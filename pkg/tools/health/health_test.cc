// Readiness: merging component outcomes, the answer's form, parallel checks.
#include "pkg/tools/health/health.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <latch>
#include <stdexcept>
#include <thread>

#include "pkg/logger/testing/captured_log.h"
#include "pkg/tools/health/shared_probe.h"

namespace pkg::tools::health {
namespace {

// A component whose Check() runs a function supplied by the test, so each test decides whether the
// check passes, fails or waits for something.
class FakeComponent : public MonitoredService {
 public:
  FakeComponent(std::string name, std::string error_status, std::function<Status()> check)
      : name_(std::move(name)), status_(std::move(error_status)), check_(std::move(check)) {}
  Status Check() override { return check_(); }
  std::string ErrorStatus() const override { return status_; }
  std::string Name() const override { return name_; }

 private:
  std::string name_, status_;
  std::function<Status()> check_;
};

// An outcome without an error. The status can default to FAIL because Merge does not look at it
// unless there is an error.
CheckOutcome Ok_(std::string name, std::string status = kStatusFail) {
  return {std::move(name), std::move(status), std::nullopt};
}
CheckOutcome Failed(std::string name, std::string status, std::string text) {
  return {std::move(name), std::move(status), Error(std::move(text))};
}

// Comparing the whole JSON text covers the status, the booleans, the error list and the place of
// "errors" in one step. The errors keep the order of the outcomes while the booleans are sorted by
// name, which is why "S3" precedes "cache" among the booleans in both mixed FAIL cases although
// their error lists differ.
TEST(HealthTest, Merge) {
  struct Case {
    std::string name;
    std::vector<CheckOutcome> outcomes;
    std::string json;
  };
  // In the last case "err" comes before "errors" because a prefix sorts first, and "zeta" is the
  // name that makes ToJSON write the list inside its loop.
  const Case cases[] = {
      {"no components", {}, R"({"status":"OK","health":{"errors":[]}})"},
      {"storage up", {Ok_("S3")}, R"({"status":"OK","health":{"S3":true,"errors":[]}})"},
      {"storage down",
       {Failed("S3", kStatusFail, "s3 connection failed")},
       R"({"status":"FAIL","health":{"S3":false,"errors":["S3: s3 connection failed"]}})"},
      {"not initialized is left out",
       {Failed("S3", kStatusFail, kComponentNotInitialized)},
       R"({"status":"OK","health":{"errors":[]}})"},
      {"warn",
       {Failed("cache", kStatusWarn, "slow"), Ok_("S3")},
       R"({"status":"WARN","health":{"S3":true,"cache":false,"errors":["cache: slow"]}})"},
      {"fail wins over a later warn",
       {Failed("S3", kStatusFail, "down"), Failed("cache", kStatusWarn, "slow")},
       R"({"status":"FAIL","health":{"S3":false,"cache":false,"errors":["S3: down","cache: slow"]}})"},
      {"fail after warn",
       {Failed("cache", kStatusWarn, "slow"), Failed("S3", kStatusFail, "down")},
       R"({"status":"FAIL","health":{"S3":false,"cache":false,"errors":["cache: slow","S3: down"]}})"},
      {"keys in byte order around errors",
       {Ok_("zeta"), Ok_("Alpha"), Ok_("err")},
       R"({"status":"OK","health":{"Alpha":true,"err":true,"errors":[],"zeta":true}})"},
  };
  for (const Case& c : cases) EXPECT_EQ(Merge(c.outcomes).ToJSON(), c.json) << c.name;
}

// A plain GET request; CheckReady uses nothing of it but its response.
api::httpserver::Request NewRequest() {
  api::httpserver::Request::Init init;
  init.method = "GET";
  init.target = "/api/v1/ready";
  return api::httpserver::Request(std::move(init));
}

// The three cases show that the HTTP code follows the merged status: a component declared as FAIL
// leads to 504 only when its check really fails, and a failing WARN component still gives 200.
TEST(HealthTest, CheckReadyAnswers) {
  struct Case {
    std::string status;
    bool fails;
    int http;
  };
  for (const Case& c : {Case{kStatusFail, true, 504}, Case{kStatusWarn, true, 200},
                        Case{kStatusFail, false, 200}}) {
    // The function refers to c, so the component must not be used beyond this iteration.
    auto comp = std::make_shared<FakeComponent>("S3", c.status, [&]() -> Status {
      if (c.fails) return Fail("s3 connection failed");
      return Ok();
    });
    auto svc = NewExtendedHealthCheckService(logger::Logger(), {comp});
    auto r = NewRequest();
    // CheckReady returns Ok for a 504 as well: the failure is in the response, not in the Status.
    ASSERT_TRUE(svc->CheckReady(r));
    EXPECT_EQ(r.response().status(), c.http) << c.status << c.fails;
    EXPECT_EQ(r.response().header().Get("Content-Type"), "application/json");
    EXPECT_EQ(r.response().body().back(), '\n');
  }
}

TEST(HealthTest, ChecksRunAtTheSameTime) {
  // Each check waits for all three to have started: this ends only when they
  // run in parallel.
  std::latch started(3);
  std::vector<std::shared_ptr<MonitoredService>> comps;
  for (std::string name : {"a", "b", "c"}) {
    comps.push_back(std::make_shared<FakeComponent>(name, kStatusFail, [&]() -> Status {
      started.count_down();
      // The deadline keeps a sequential run from hanging. The first check would wait for two
      // counts that cannot come before it returns, so after 5 seconds it reports "ran alone" and
      // the JSON comparison fails.
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      // Polled because std::latch has no wait with a timeout. try_wait may also return false when
      // the count is already zero, which costs just one more round.
      while (!started.try_wait()) {
        if (std::chrono::steady_clock::now() > deadline) return Fail("ran alone");
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      return Ok();
    }));
  }
  auto svc = NewExtendedHealthCheckService(logger::Logger(), comps);
  EXPECT_EQ(svc->Check().ToJSON(),
            R"({"status":"OK","health":{"a":true,"b":true,"c":true,"errors":[]}})");
}

// The warning comes from the factory, so no check has to run. The whole captured log is compared,
// so an extra line would fail the test too.
TEST(HealthTest, EmptyListIsReported) {
  pkg::logger::testing::CapturedLog log(pkg::logger::testing::CaptureConfig("info"));
  NewExtendedHealthCheckService(log.logger(), {});
  EXPECT_EQ(log.LevelsAndMessages(),
            (std::vector<std::pair<std::string, std::string>>{
                {"warn", "No components provided to ExtendedHealthCheckService"}}));
}

// A probe that throws must still complete the shared outcome: before, its
// waiters (and every later readiness request) waited forever.
TEST(SharedProbeTest, AThrowingProbeFailsItsWaitersAndTheNextCallProbesAgain) {
  SharedProbe probe;
  std::latch started(1);
  // The latch tells the test that the probe is running, and the promise keeps it running until the
  // second caller has had time to arrive.
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> runs{0};
  auto throwing = [&]() -> bool {
    ++runs;
    started.count_down();
    released.wait();
    throw std::runtime_error("probe broke");
  };
  // std::launch::async is required: a deferred call would not start before get(), and
  // started.wait() would never return.
  auto first = std::async(std::launch::async, [&] { return probe.Run(throwing); });
  started.wait();
  // This caller finds the probe in flight and waits for its outcome.
  auto waiter = std::async(std::launch::async, [&] {
    return probe.Run([&] {
      ++runs;
      return true;
    });
  });
  // Nothing signals that the second caller is already waiting inside Run, so it gets 100 ms to
  // arrive before the probe is let go.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  release.set_value();
  ASSERT_EQ(first.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  ASSERT_EQ(waiter.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // Run turns the exception into false and does not pass it on. For the second caller, runs tells
  // which way it went: with 1 it shared the failed probe and must get false, with 2 it ran its own
  // and must get true.
  EXPECT_FALSE(first.get());
  // Normally the second caller waited and shares the failure; on a very slow
  // machine it may have come after and probed by itself.
  EXPECT_EQ(waiter.get(), runs.load() == 2);
  EXPECT_TRUE(probe.Run([] { return true; }));  // nothing left in flight
}

}  // namespace
}  // namespace pkg::tools::health
