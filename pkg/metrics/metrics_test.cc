// The registry's text format and the request metrics' label rules.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "pkg/metrics/http_metrics.h"
#include "pkg/metrics/process.h"

namespace pkg::metrics {
namespace {

namespace httpserver = api::httpserver;

// The families are registered as b_total, then a_seconds, to show that the output is sorted by
// name. The odd characters in the help text and label check both kinds of escaping: a quote is
// escaped in a label value.
TEST(RegistryTest, TextFormat) {
  Registry reg;
  auto* c = reg.NewCounterVec("b_total", "Counts things.\nSecond line \\ too.", {"k"});
  auto* h = reg.NewHistogramVec("a_seconds", "Times.", {"x"}, std::vector<double>{0.5, 1, 2.5});
  c->With({"q\"uote\\back\nline"})->Add(3);
  c->With({"plain"})->Inc();
  // Bounds are inclusive, so 0.5 falls into le="0.5", 2 into le="2.5" and 7 into "+Inf". The
  // cumulative counts are therefore 1, 1, 2 and 3, and the sum is 9.5.
  h->With({"v"})->Observe(0.5);
  h->With({"v"})->Observe(2);
  h->With({"v"})->Observe(7);
  // Two values for a family with one label are refused with null, and no series appears in the
  // output.
  EXPECT_EQ(c->With({"too", "many"}), nullptr);
  EXPECT_EQ(reg.Expose(),
            "# HELP a_seconds Times.\n"
            "# TYPE a_seconds histogram\n"
            "a_seconds_bucket{x=\"v\",le=\"0.5\"} 1\n"
            "a_seconds_bucket{x=\"v\",le=\"1\"} 1\n"
            "a_seconds_bucket{x=\"v\",le=\"2.5\"} 2\n"
            "a_seconds_bucket{x=\"v\",le=\"+Inf\"} 3\n"
            "a_seconds_sum{x=\"v\"} 9.5\n"
            "a_seconds_count{x=\"v\"} 3\n"
            "# HELP b_total Counts things.\\nSecond line \\\\ too.\n"
            "# TYPE b_total counter\n"
            "b_total{k=\"plain\"} 1\n"
            "b_total{k=\"q\\\"uote\\\\back\\nline\"} 3\n");
}

TEST(RegistryTest, SeriesAreBounded) {
  Registry reg;
  auto* c = reg.NewCounterVec("c_total", "c", {"k"});
  // Fills the family exactly to its limit; the next new value must be refused.
  for (size_t i = 0; i < kMaxSeriesPerFamily; ++i) {
    ASSERT_NE(c->With({std::to_string(i)}), nullptr);
  }
  EXPECT_EQ(c->With({"one too many"}), nullptr);
  // "7" was created by the loop, and an existing series is found before the limit is checked.
  EXPECT_NE(c->With({"7"}), nullptr) << "existing series keep counting";
}

TEST(ProcessTest, SeriesArePresent) {
  std::string out;
  CollectProcess(out);
  // The line break before the name and the space after it match a sample line, not the HELP or
  // TYPE lines, where the name follows a "# " prefix.
  for (const char* name : {"process_cpu_seconds_total ", "process_open_fds ", "process_max_fds ",
                           "process_threads ", "process_virtual_memory_bytes ",
                           "process_resident_memory_bytes ", "process_start_time_seconds "}) {
    EXPECT_NE(out.find(std::string("\n") + name), std::string::npos) << name;
  }
}

// The value of a series of the exposition, or -1.
double ExposedValue(const std::string& out, const std::string& name) {
  const size_t at = out.find("\n" + name + " ");
  // Skips the line break, the name and the space: for "process_threads", 15 characters long, the
  // number starts at at + 17.
  return at == std::string::npos ? -1 : std::strtod(out.c_str() + at + name.size() + 2, nullptr);
}

TEST(ProcessTest, ThreadsCountsTheProcessThreads) {
  // The latch keeps the extra threads alive while they are counted. It is declared before them, so
  // it still exists when the jthreads join.
  std::latch release(1);
  std::vector<std::jthread> extra;
  for (int i = 0; i < 3; ++i) extra.emplace_back([&release] { release.wait(); });
  std::string out;
  CollectProcess(out);
  size_t tasks = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    ++tasks;
  }
  EXPECT_EQ(ExposedValue(out, "process_threads"), static_cast<double>(tasks));
  // Three waiting threads and the test's own make at least 4. These checks use EXPECT because an
  // ASSERT would return before count_down(), and the jthread destructors would then wait forever.
  EXPECT_GE(tasks, 4u);
  release.count_down();
}

TEST(HTTPMetricsTest, StatusCodeRules) {
  struct Case {
    std::string name;
    httpserver::Handler handler;
    std::string code;
  };
  const Case cases[] = {
      {"written",
       [](httpserver::Request& r) {
         r.response().NoContent(201);
         return Ok();
       },
       "201"},
      {"nothing written", [](httpserver::Request&) { return Ok(); }, "200"},
      {"error with status", [](httpserver::Request&) { return Fail(Error("x", 404)); }, "404"},
      {"error without status", [](httpserver::Request&) { return Fail(Error("x")); }, "500"},
      {"200 then error",
       [](httpserver::Request& r) {
         r.response().NoContent(200);
         return Fail(Error("x"));
       },
       "500"},
      {"400 then error",
       [](httpserver::Request& r) {
         r.response().NoContent(400);
         return Fail(Error("x"));
       },
       "400"},
  };
  for (const Case& c : cases) {
    // New metrics for each case, so each expected sample has the value 1.
    auto m = NewHTTPMetrics("http");
    httpserver::Handler h = m->Middleware()(c.handler);
    httpserver::Request::Init init;
    init.method = "GET";
    init.target = "/v2/x/1";
    init.header.Add("Host", "svc:80");
    httpserver::Request r(std::move(init));
    // The target is /v2/x/1 but the pattern is /v2/x/:id, so the expected url label proves that
    // the route is used and not the path.
    r.SetRoute("/v2/x/:id", {}, {});
    (void)h(r);
    const std::string text = m->registry().Expose();
    EXPECT_NE(text.find("http_requests_total{code=\"" + c.code +
                        "\",method=\"GET\",host=\"svc:80\",url=\"/v2/x/:id\"} 1\n"),
              std::string::npos)
        << c.name << "\n"
        << text;
    // The duration family has no host label, so its sample is matched without one.
    EXPECT_NE(text.find("http_request_duration_seconds_count{code=\"" + c.code +
                        "\",method=\"GET\",url=\"/v2/x/:id\"} 1\n"),
              std::string::npos)
        << c.name;
  }
}

TEST(HTTPMetricsTest, MetricsRequestsAreNotCounted) {
  auto m = NewHTTPMetrics("http");
  // The metrics handler is wrapped in its own middleware, so a counted scrape would go into the
  // same registry.
  httpserver::Handler h = m->Middleware()(m->Handler());
  httpserver::Request::Init init;
  init.method = "GET";
  init.target = "/metrics";
  httpserver::Request r(std::move(init));
  ASSERT_TRUE(h(r));
  EXPECT_EQ(r.response().header().Get("Content-Type"), kTextContentType);
  // A family without series prints nothing, not even its HELP line, so the missing name shows that
  // nothing was counted. The exposition is built inside the handler, so this covers the state
  // during the request.
  EXPECT_EQ(r.response().body().find("http_requests_total"), std::string::npos);
  EXPECT_NE(r.response().body().find("process_resident_memory_bytes"), std::string::npos);
}

}  // namespace
}  // namespace pkg::metrics
