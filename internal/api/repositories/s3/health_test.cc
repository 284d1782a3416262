// The storage readiness probe: up, down, cached, shared between overlapping checks.
#include "internal/api/repositories/s3/health.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "internal/api/repositories/s3/testing/fake_store.h"

namespace repositories::s3 {
namespace {

using namespace std::chrono_literals;
using testing::ClientFor;
using testing::ClosedPort;
using testing::FakeStore;

using testing::kAccessDenied;

// Walks one service through each outcome that needs no long wait: unreachable store, null client,
// overlapping checks, then a check answered from the cache.
TEST(Readiness, UpDownCachedAndShared) {
  using pkg::tools::health::kComponentNotInitialized;
  // Down: nothing listens.
  auto down = NewS3HealthCheckService(ClientFor("127.0.0.1:" + std::to_string(ClosedPort())),
                                      "FAIL", pkg::logger::Logger());
  auto st = down->Check();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "s3 connection failed");

  // No client: nothing to check.
  auto none = NewS3HealthCheckService(nullptr, "FAIL", pkg::logger::Logger());
  // The null test comes before the cache and the probe, so this returns without touching the
  // network.
  EXPECT_EQ(none->Check().error().Text(), kComponentNotInitialized);

  // Up on AccessDenied; answers slowly, so that checks overlap.
  std::string probed;
  FakeStore store([&](int fd, const std::string& request, int) {
    probed = request.substr(0, request.find(" HTTP/1.1"));
    // Keeps the first probe in flight long enough for the other seven threads to reach the
    // service.
    std::this_thread::sleep_for(300ms);
    FakeStore::Answer(fd, 403, kAccessDenied);
    return true;
  });
  auto up = NewS3HealthCheckService(ClientFor(store.endpoint()), "FAIL", pkg::logger::Logger());
  std::vector<std::thread> checks;
  std::atomic<int> passed{0};
  for (int i = 0; i < 8; ++i) {
    checks.emplace_back([&] { passed += up->Check().has_value() ? 1 : 0; });
  }
  // Joining first also makes it sound to read the string the handler wrote.
  for (auto& t : checks) t.join();
  EXPECT_EQ(passed.load(), 8);
  // The count holds even for a thread that starts late: it finds the cached success instead of
  // joining the probe.
  EXPECT_EQ(store.requests(), 1);  // one probe served all overlapping checks
  EXPECT_TRUE(probed.starts_with("GET /probe-health-")) << probed;
  EXPECT_TRUE(probed.ends_with("?location=")) << probed;
  // Cached: no further request within 10 s.
  EXPECT_TRUE(up->Check().has_value());
  EXPECT_EQ(store.requests(), 1);
}

TEST(Readiness, OtherErrorsAndSlowStoresAreDown) {
  // The code in this answer is neither of the two that count as up, although the store did reply.
  FakeStore refusing([](int fd, const std::string&, int) {
    FakeStore::Answer(fd, 400, "<Error><Code>AuthorizationHeaderMalformed</Code></Error>");
    return true;
  });
  auto bad = NewS3HealthCheckService(ClientFor(refusing.endpoint()), "FAIL", pkg::logger::Logger());
  EXPECT_FALSE(bad->Check().has_value());
  EXPECT_FALSE(bad->Check().has_value());
  // One request per check also shows that this 400 answer is not retried by the client.
  EXPECT_EQ(refusing.requests(), 2);  // failures are not cached

  // Holds the request without answering until the store is stopping, so the probe has to end by
  // its own time limit.
  FakeStore silent([&](int, const std::string&, int) {
    while (!silent.stopping()) std::this_thread::sleep_for(10ms);
    return false;
  });
  auto slow = NewS3HealthCheckService(ClientFor(silent.endpoint()), "FAIL", pkg::logger::Logger());
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(slow->Check().has_value());
  auto took = std::chrono::steady_clock::now() - start;
  // The lower bound leaves 100 ms of slack for timers. The upper one would fail if the limit
  // applied to each attempt, since two attempts of 3 s already take 6 s.
  EXPECT_GE(took, 2900ms);  // the probe's 3 s limit
  EXPECT_LT(took, 5s);
}

}  // namespace
}  // namespace repositories::s3
