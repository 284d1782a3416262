// The built service binary, started with a generated configuration on a free
// loopback port and spoken to over HTTP and HTTPS.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include <boost/json.hpp>

#include "devtools/platform-standin/testing/fixture.h"
#include "internal/api/delivery/http/vexa/testing/service_process.h"
#include "pkg/api/http/testing/test_client.h"
#include "pkg/core/uuid.h"
#include "test/support/proc_usage.h"
#include "test/support/process.h"

namespace vexa {
namespace {

using pkg::api::httpserver::testing::Reply;
using pkg::api::httpserver::testing::SelfSignedPEM;
using pkg::api::httpserver::testing::TestClient;
using testing::FreePort;
using testing::ServiceEnv;
using testing::ServiceOptions;
using testing::ServiceProcess;
using testsupport::Threads;

// Every test starts the whole service, which needs the S3 server.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so no service process is started without
    // the S3 server.
    if (!testing::PeersAvailable()) GTEST_SKIP() << "S3_TEST_* variables not set; run scripts/test";
  }
};

// One running service and the port its clients connect to. The process is held by a unique_ptr, so
// a Service can be moved out of StartService but not copied.
struct Service {
  uint16_t port;
  std::unique_ptr<ServiceProcess> proc;

  std::unique_ptr<TestClient> Connect(bool tls = false) { return TestClient::Connect(port, tls); }

  // Sends `head` (which ends in "Expect: 100-continue" and the blank line)
  // and reads the 100 that the service sends once it reads the body.
  static bool StartBody(TestClient& c, const std::string& head) {
    // A true result means the service has asked for the body and is waiting for it. Tests use that
    // as proof that a request is in flight, in place of a sleep.
    c.Send(head);
    auto r = c.Read();
    return r && r->status == 100;
  }

  // JSON log lines with the given message.
  std::vector<boost::json::object> Logs(std::string_view msg) {
    // Each call reads the process's standard error from the start, so results add up over a test:
    // after three requests "started call" has three entries, in the order of the lines.
    std::vector<boost::json::object> out;
    for (const auto& line : proc->StderrLines()) {
      boost::system::error_code ec;
      // The error_code overload reports a bad line without throwing. That matters because standard
      // error can also hold plain text, such as the timestamped fatal lines that IsFatalLine
      // matches.
      auto v = boost::json::parse(line, ec);
      if (ec || !v.is_object()) continue;
      const auto* m = v.as_object().if_contains("msg");
      if (m && m->is_string() && m->as_string() == msg) {
        out.push_back(v.as_object());
      }
    }
    return out;
  }
};

Service StartService(const ServiceOptions& o = {}) {
  Service s;
  s.proc = ServiceProcess::Listen(UPLOAD_SERVICE_BIN, o);
  s.port = s.proc->port();
  // EXPECT and not ASSERT, since ASSERT returns without a value and this function returns a
  // Service. A failed start is recorded with the process's output and the test goes on.
  EXPECT_TRUE(s.proc->listening()) << s.proc->Stderr();
  return s;
}

// as_string throws when the value is not a string. Indexing a log object by a missing key gives
// null, so an absent field fails the test here instead of comparing as empty text.
std::string Text(const boost::json::value& v) { return std::string(v.as_string()); }

// The head of a request whose body (4 bytes) is read only after the 100.
constexpr const char* kBodyHead =
    "POST /nothing HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n";

TEST_F(ServiceTest, RequestIDsInHeaderAndLogLines) {
  auto s = StartService();
  auto c = s.Connect();
  // Both requests use one connection, one after the other, so index 0 of the log lists below is
  // the request without an ID and index 1 the one that brought its own.
  auto made = c->Do("GET", "/healthCheck");
  auto given = c->Do("GET", "/healthCheck", {{"X-Request-Id", "client-given-id"}});
  ASSERT_TRUE(made && given) << c->error();

  const std::string id(made->header.Get("X-Request-Id"));
  // An ID made by the service is a UUID and is returned in the answer. An ID given by the client
  // is not sent back, though the log lines still carry it.
  EXPECT_TRUE(pkg::Uuid::Parse(id).has_value()) << id;
  EXPECT_FALSE(given->header.Has("X-Request-Id"));

  // The lines of a request are written before its answer.
  auto started = s.Logs("started call");
  auto finished = s.Logs("finished call");
  ASSERT_EQ(started.size(), 2u);
  ASSERT_EQ(finished.size(), 2u);
  EXPECT_EQ(Text(started[0]["X-Request-Id"]), id);
  EXPECT_EQ(Text(finished[0]["X-Request-Id"]), id);
  EXPECT_EQ(Text(started[1]["X-Request-Id"]), "client-given-id");
  EXPECT_EQ(Text(finished[1]["X-Request-Id"]), "client-given-id");
  EXPECT_EQ(Text(started[0]["logger"]), "/healthCheck");
  EXPECT_EQ(Text(started[0]["http.service"]), "upload-test");
  EXPECT_EQ(Text(finished[0]["remote_ip"]), "127.0.0.1");
  EXPECT_EQ(finished[0]["status"], 204);

  // The ID travels in the metadata of the gRPC calls made for the request
  // (here the token check of the /v2 group).
  auto v2 = c->Do("GET", "/v2/uppy/s3/multipart",
                  {{"Authorization", std::string("Bearer ") + standin::testing::Ids::kToken}});
  // The route table has only POST for this path, so the group's catch-all answers. The token
  // middleware runs before it, and that is enough to cause the gRPC call.
  ASSERT_TRUE(v2) << c->error();
  const std::string v2_id(v2->header.Get("X-Request-Id"));
  ASSERT_NE(s.proc->standin(), nullptr);
  auto calls = s.proc->standin()->Calls("/api_video.Api/GetUserIDByToken");
  // Exactly one call: the two /healthCheck requests lie outside the /v1 and /v2 groups and need no
  // token check.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(standin::testing::MetadataValue(calls[0], "x-request-id"), v2_id);
  auto v2_started = s.Logs("started call");
  // Two lines from the /healthCheck requests and one from this request, which is therefore at
  // index 2.
  ASSERT_EQ(v2_started.size(), 3u);
  EXPECT_EQ(Text(v2_started[2]["X-Request-Id"]), v2_id);
}

TEST_F(ServiceTest, FallbackAnswers) {
  auto s = StartService();
  auto c = s.Connect();
  struct Case {
    std::string method, target;
    int status;
    std::string body, allow;
  };
  // An unknown method or path under "/" has its own body with a code, other unknown paths get the
  // shorter one, and a known path with the wrong method gets 405 with an Allow list. HEAD is not
  // served by the GET route, so it gets 405 too, without a body.
  const Case cases[] = {
      {"GET", "/", 404, "{\"code\":404,\"message\":\"Method not found\"}\n", ""},
      {"DELETE", "/", 404, "{\"code\":404,\"message\":\"Method not found\"}\n", ""},
      {"GET", "/nothing", 404, "{\"message\":\"Not Found\"}\n", ""},
      {"POST", "/ping", 405, "{\"message\":\"Method Not Allowed\"}\n", "OPTIONS, GET"},
      {"HEAD", "/ping", 405, "", "OPTIONS, GET"},
      // The group catch-all runs the token middleware first.
      {"GET", "/v2/uppy/s3/multipart", 401, "{\"code\":401,\"message\":\"Вы не авторизованы\"}\n",
       ""},
  };
  for (const Case& k : cases) {
    auto r = c->Do(k.method, k.target);
    ASSERT_TRUE(r) << k.method << " " << k.target << ": " << c->error();
    EXPECT_EQ(r->status, k.status) << k.method << " " << k.target;
    EXPECT_EQ(r->body, k.body) << k.method << " " << k.target;
    EXPECT_EQ(r->header.Get("Allow"), k.allow) << k.method << " " << k.target;
    // The HEAD row has no body, so its content type is left unchecked.
    if (!k.body.empty()) {
      EXPECT_EQ(r->header.Get("Content-Type"), "application/json");
    }
  }
  // With a valid token the catch-all answers 404.
  auto r = c->Do("GET", "/v2/uppy/s3/multipart",
                 {{"Authorization", std::string("Bearer ") + standin::testing::Ids::kToken}});
  ASSERT_TRUE(r) << c->error();
  // The same request gave 401 without a token, so the pair shows that the middleware decides first
  // and the missing route is reported only to an authorized caller.
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body, "{\"message\":\"Not Found\"}\n");
}

TEST_F(ServiceTest, PingAndHealth) {
  auto s = StartService();
  auto c = s.Connect();
  struct Case {
    std::string target;
    int status;
    std::string body;
  };
  // A missing and an empty service_node_id must give the same answer, while a different value is
  // refused with a JSON string. The readiness row expects the S3 component to be healthy.
  const Case cases[] = {
      {"/ping", 204, ""},
      {"/ping?service_node_id=", 204, ""},
      {"/ping?service_node_id=abc", 400,
       "\"service_node_id is not equal to executed one in this instance\"\n"},
      {"/healthCheck", 204, ""},
      {"/api/v1/health", 200, "\"\"\n"},
      {"/api/v1/ready", 200, "{\"status\":\"OK\",\"health\":{\"S3\":true,\"errors\":[]}}\n"},
  };
  for (const Case& k : cases) {
    auto r = c->Do("GET", k.target);
    ASSERT_TRUE(r) << c->error();
    EXPECT_EQ(r->status, k.status) << k.target;
    EXPECT_EQ(r->body, k.body) << k.target;
  }
}

TEST_F(ServiceTest, DeclaredLengthsInTheLog) {
  auto s = StartService();
  auto c = s.Connect();
  ASSERT_TRUE(c->Do("POST", "/nothing?accessToken=secret-token", {}, "0123456789"));
  ASSERT_TRUE(c->Do("GET", "/healthCheck"));
  auto started = s.Logs("started call");
  auto finished = s.Logs("finished call");
  ASSERT_EQ(started.size(), 2u);
  ASSERT_EQ(finished.size(), 2u);
  // The body "0123456789" is ten bytes. The start line logs the length as a number and the finish
  // line as text, so the two checks differ in type; without a body they are 0 and the empty text.
  EXPECT_EQ(started[0]["request_len"], 10);
  EXPECT_EQ(Text(finished[0]["content_len"]), "10");
  EXPECT_EQ(finished[0]["status"], 404);
  EXPECT_EQ(Text(finished[0]["uri"]), "/nothing?accessToken=REDACTED");
  EXPECT_EQ(started[1]["request_len"], 0);
  EXPECT_EQ(Text(finished[1]["content_len"]), "");
  // Searches the whole error output and not just the uri field, so the token showing up in any
  // other line or field fails the test as well.
  EXPECT_EQ(s.proc->Stderr().find("secret-token"), std::string::npos);
}

TEST_F(ServiceTest, CORSPreflightWithPatternOrigin) {
  ServiceOptions o;
  o.origins = {"https://*.example"};
  auto s = StartService(o);
  auto r =
      s.Connect()->Do("OPTIONS", "/v2/uppy/sign-s3",
                      {{"Origin", "https://a.example"}, {"Access-Control-Request-Method", "POST"}});
  // The path is under /v2 and the request has no token, so a 204 also shows that the preflight is
  // answered before the token middleware can refuse it.
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 204);
  EXPECT_EQ(r->body, "");
  EXPECT_EQ(r->header.Get("Access-Control-Allow-Origin"), "https://a.example");
  EXPECT_EQ(r->header.Get("Access-Control-Allow-Credentials"), "true");
  EXPECT_EQ(r->header.Get("Access-Control-Allow-Methods"),
            "GET,HEAD,PUT,PATCH,POST,DELETE,OPTIONS");
  EXPECT_FALSE(r->header.Has("Access-Control-Max-Age"));
  EXPECT_EQ(r->header.Get("Access-Control-Expose-Headers"), "Access-Control-Allow-Headers");

  r = s.Connect()->Do("GET", "/healthCheck", {{"Origin", "https://evil.test"}});
  ASSERT_TRUE(r);
  // An origin that does not match is not refused: the request is served, only without the header
  // that would let a browser share the answer. Vary tells caches to keep answers for different
  // origins apart.
  EXPECT_FALSE(r->header.Has("Access-Control-Allow-Origin"));
  EXPECT_EQ(r->header.Get("Vary"), "Origin");
}

TEST_F(ServiceTest, CORSWithEmptyOriginList) {
  auto s = StartService();
  auto r = s.Connect()->Do("GET", "/healthCheck", {{"Origin", "https://anyone.test"}});
  ASSERT_TRUE(r);
  // With no origin list the wildcard comes back, where the test above gets the caller's own
  // origin.
  EXPECT_EQ(r->header.Get("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(r->header.Get("Access-Control-Allow-Credentials"), "true");
}

TEST_F(ServiceTest, HTTPSWithPEMTextAndWithFiles) {
  auto [cert, key] = SelfSignedPEM();
  // An empty certificate means that the openssl command could not make one, so the test is skipped
  // and not failed.
  if (cert.empty()) GTEST_SKIP() << "openssl command not available";
  ServiceOptions text;
  text.tls = true;
  text.cert = cert;
  text.key = key;
  {
    // The block ends this service and its client before the second service is started with the
    // other form of the settings.
    auto s = StartService(text);
    auto c = s.Connect(true);
    ASSERT_TRUE(c->ok()) << c->error();
    auto r = c->Do("GET", "/ping");
    ASSERT_TRUE(r) << c->error();
    EXPECT_EQ(r->status, 204);
  }
  namespace fs = std::filesystem;
  // The process ID in the name keeps test processes that run at the same time out of each other's
  // directory.
  fs::path dir = fs::temp_directory_path() / ("svc-cert-" + std::to_string(getpid()));
  fs::create_directories(dir);
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the service reads it.
  std::ofstream(dir / "c.pem") << cert;
  std::ofstream(dir / "k.pem") << key;
  ServiceOptions files;
  files.tls = true;
  // The same two settings now hold paths instead of PEM text; the service has to tell the forms
  // apart by itself.
  files.cert = (dir / "c.pem").string();
  files.key = (dir / "k.pem").string();
  {
    auto s = StartService(files);
    auto r = s.Connect(true)->Do("GET", "/healthCheck");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 204);
  }
  fs::remove_all(dir);
}

bool IsFatalLine(const std::string& line, const std::string& message_prefix) {
  static const std::regex stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  // The stamp is 20 characters long: ten for the date, a space, eight for the time and a space, so
  // the message starts at index 20. The regex is tested first because substr throws on a line
  // shorter than that.
  return std::regex_search(line, stamp) && line.substr(20).starts_with(message_prefix);
}

TEST_F(ServiceTest, ServerFailuresEndTheProcess) {
  auto [cert, key] = SelfSignedPEM();
  {
    ServiceOptions bad;
    bad.tls = true;
    bad.cert = "/no/such/cert.pem";
    // The missing certificate is the failure expected here, so this part also works when openssl
    // is absent and there is no real key to use.
    bad.key = key.empty() ? "/no/such/key.pem" : key;
    uint16_t port = FreePort();
    auto proc = ServiceProcess::Start(UPLOAD_SERVICE_BIN, ServiceEnv(port, bad));
    EXPECT_EQ(proc->WaitExit(), 1);
    auto lines = proc->StderrLines();
    ASSERT_FALSE(lines.empty());
    // The message has to be on the last line: nothing may be logged after the failure that ends
    // the process.
    EXPECT_TRUE(IsFatalLine(lines.back(), "tls: failed to load certificate: ")) << lines.back();
  }
  {
    // This service has to stay in scope until the second process exits, since it holds the port
    // that the second one fails to bind.
    auto running = StartService();
    auto proc = ServiceProcess::Start(UPLOAD_SERVICE_BIN, ServiceEnv(running.port));
    EXPECT_EQ(proc->WaitExit(), 1);
    auto lines = proc->StderrLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(IsFatalLine(lines.back(), "listen tcp 127.0.0.1:" + std::to_string(running.port) +
                                              ": bind: Address already in use"))
        << lines.back();
  }
}

TEST_F(ServiceTest, MetricsParseWithThePrometheusParser) {
  auto s = StartService();
  auto c = s.Connect();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(c->Do("GET", "/ping"));
  ASSERT_TRUE(c->Do("GET", "/nothing"));
  auto r = c->Do("GET", "/metrics");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header.Get("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");

  // The answer is passed to the parser script through a file on its standard input, so no metrics
  // text has to be quoted for the shell.
  const std::string file =
      std::filesystem::temp_directory_path() / ("metrics-" + std::to_string(getpid()) + ".txt");
  std::ofstream(file) << r->body;
  const std::string cmd = std::string(SYSTEM_PYTHON3) + " " + PARSE_EXPOSITION + " < " + file;
  const auto parsed = testsupport::RunProcess({"/bin/sh", "-c", cmd});
  std::filesystem::remove(file);
  ASSERT_EQ(parsed.exit_code, 0) << parsed.out << parsed.err;
  const std::string& out = parsed.out;

  auto families = boost::json::parse(out).as_object();
  ASSERT_TRUE(families.contains("http_requests"));
  // Starting at -1 tells a sample that is missing from one whose value is 0.
  int pings = -1, unknown = -1;
  // Each sample is an array with the labels at index 1 and the value at index 2. The three pings
  // should show up as 3 under "/ping", and the unknown path as 1 under an empty url label, not
  // under its own name.
  for (const auto& sample : families["http_requests"].at("samples").as_array()) {
    const auto& labels = sample.as_array()[1].as_object();
    const double value = sample.as_array()[2].to_number<double>();
    if (labels.at("url") == "/ping" && labels.at("code") == "204") pings = static_cast<int>(value);
    if (labels.at("url") == "" && labels.at("code") == "404") unknown = static_cast<int>(value);
    EXPECT_EQ(labels.at("host"), "127.0.0.1");
  }
  EXPECT_EQ(pings, 3);
  EXPECT_EQ(unknown, 1);
}

TEST_F(ServiceTest, WarnLevelLogsNoRequestLines) {
  ServiceOptions o;
  o.level = "WARN";
  auto s = StartService(o);
  ASSERT_TRUE(s.Connect()->Do("GET", "/ping"));
  // The request was answered, so the missing lines are due to the level and not to a request that
  // never arrived.
  EXPECT_TRUE(s.Logs("started call").empty());
  EXPECT_TRUE(s.Logs("finished call").empty());
}

TEST_F(ServiceTest, NoFailureOfOneConnectionEndsTheProcess) {
  auto s = StartService();
  // A field too large for the parser's storage used to end the process.
  for (const std::string& field :
       {"X-Big: " + std::string(65536, 'a'), std::string(65536, 'X') + ": 1"}) {
    // Each round needs a new connection because the service closes it after the 431. The first
    // round has the oversized part in the field's value, the second in its name.
    auto c = s.Connect();
    c->Send("GET /ping HTTP/1.1\r\nHost: x\r\n" + field + "\r\n\r\n");
    auto r = c->Read();
    ASSERT_TRUE(r) << c->error() << s.proc->Stderr();
    EXPECT_EQ(r->status, 431);
    EXPECT_EQ(r->header.Get("Connection"), "close");
    EXPECT_TRUE(c->WaitClosed());
  }
  // A new connection that gets a normal answer shows that the process outlived both rounds.
  auto r = s.Connect()->Do("GET", "/ping");
  ASSERT_TRUE(r) << s.proc->Stderr();
  EXPECT_EQ(r->status, 204);
}

TEST_F(ServiceTest, SlowBodiesHoldNoWorker) {
  auto s = StartService();
  // The service's own threads (I/O, workers, gRPC, image work) scale with the
  // machine's cores: the bound is on growth, not on a fixed count.
  const int threads_before = Threads(s.proc->pid());
  // Bodies that trickle in after a valid token: each used to hold a worker
  // until the pool reached its cap and nothing was answered any more.
  const std::string head = std::string("POST /v2/uppy/sign-s3 HTTP/1.1\r\nHost: x\r\n") +
                           "Authorization: Bearer " + standin::testing::Ids::kToken +
                           "\r\nContent-Type: application/json\r\nContent-Length: 100\r\n" +
                           "Expect: 100-continue\r\n\r\n";
  std::vector<std::unique_ptr<TestClient>> slow;
  for (int i = 0; i < 1100; ++i) {
    // Keeping the clients in the vector holds all 1100 connections open until the test ends.
    slow.push_back(s.Connect());
    ASSERT_TRUE(slow.back()->ok()) << i << ": " << slow.back()->error();
    // Every body is being read before the request below is sent.
    ASSERT_TRUE(Service::StartBody(*slow.back(), head)) << i << ": " << slow.back()->error();
    // One byte of the 100 declared, so the body stays incomplete for the rest of the test.
    slow.back()->Send("{");
  }
  // The clock starts before the connection is made, so a delay in accepting it counts as well. The
  // client's own five-second limit turns a service that no longer answers into a failed read, not
  // a hang.
  const auto start = std::chrono::steady_clock::now();
  auto c = TestClient::Connect(s.port, false, std::chrono::seconds(5));
  auto r = c->Do("GET", "/healthCheck");
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r) << c->error();
  EXPECT_EQ(r->status, 204);
  // Answered at once (100 ms on a quiet machine; the bound leaves room for a
  // busy one), and the pool did not grow for the waiting bodies.
  EXPECT_LT(took, std::chrono::seconds(2));
  // One thread per waiting body would add about 1100; the margin of 8 only allows for small
  // changes unrelated to them.
  EXPECT_LE(Threads(s.proc->pid()), threads_before + 8) << threads_before << " threads before";
}

TEST_F(ServiceTest, GracefulStopOnSIGTERM) {
  auto s = StartService();
  auto idle = s.Connect();
  // A completed request leaves this connection established and open, so it can still be used once
  // the port takes no new ones.
  ASSERT_TRUE(idle->Do("GET", "/healthCheck"));
  // A request in flight: its head has arrived, its body has not.
  auto busy = s.Connect();
  ASSERT_TRUE(Service::StartBody(*busy, kBodyHead)) << busy->error();
  // Two of the four declared bytes; the other two are sent only after the stop has begun.
  busy->Send("ab");
  ASSERT_EQ(kill(s.proc->pid(), SIGTERM), 0);

  // No new connections; a request on an open one is answered, readiness says
  // the instance is going, and the connection is told to close.
  EXPECT_TRUE(testsupport::WaitForPortClosed(s.port, std::chrono::seconds(5)));
  auto r = idle->Do("GET", "/api/v1/ready");
  ASSERT_TRUE(r) << idle->error();
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->header.Get("Connection"), "close");

  // The request in flight is answered once its body is complete.
  busy->Send("cd");
  r = busy->Read();
  ASSERT_TRUE(r) << busy->error();
  // 404 is the normal answer for /nothing, so the request ran to its end and was not cut off by
  // the stop.
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->header.Get("Connection"), "close");

  EXPECT_EQ(s.proc->WaitExit(), 0) << s.proc->Stderr();
  auto lines = s.proc->StderrLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("server stopped on SIGTERM: every request answered"),
            std::string::npos)
      << lines.back();
  // The message must be the last line and also appear exactly once as a JSON log line.
  EXPECT_EQ(s.Logs("server stopped on SIGTERM: every request answered").size(), 1u);
}

TEST_F(ServiceTest, SecondSignalEndsTheStopAtOnce) {
  auto s = StartService();
  auto busy = s.Connect();
  ASSERT_TRUE(Service::StartBody(*busy, kBodyHead)) << busy->error();
  busy->Send("ab");
  ASSERT_EQ(kill(s.proc->pid(), SIGTERM), 0);
  // The closed port shows that the first signal has been handled, so the next one really arrives
  // during a stop.
  ASSERT_TRUE(testsupport::WaitForPortClosed(s.port, std::chrono::seconds(5)));
  // The stop waits for the body (up to 30 s); the second signal does not.
  ASSERT_EQ(kill(s.proc->pid(), SIGINT), 0);
  // The exit code is 128 plus the signal number, 130 for SIGINT, and so names the second signal
  // and not the SIGTERM that began the stop.
  EXPECT_EQ(s.proc->WaitExit(std::chrono::seconds(5)), 128 + SIGINT);
}

TEST_F(ServiceTest, TheStopEndsAtItsConfiguredTimeLimit) {
  // A one-second limit, and a request whose body never completes.
  Service s;
  // Calls Listen directly because StartService has no parameter for extra environment variables.
  s.proc = ServiceProcess::Listen(UPLOAD_SERVICE_BIN, {}, {{"LISTEN_HTTP_SHUTDOWNTIMEOUT", "1s"}});
  s.port = s.proc->port();
  ASSERT_TRUE(s.proc->listening()) << s.proc->Stderr();
  auto busy = s.Connect();
  ASSERT_TRUE(Service::StartBody(*busy, kBodyHead)) << busy->error();
  busy->Send("ab");
  // Taken before the signal is sent, so the measured time covers the whole limit.
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(kill(s.proc->pid(), SIGTERM), 0);
  // Running into the limit still counts as an orderly stop, so the exit code is 0; only the log
  // tells the two outcomes apart.
  EXPECT_EQ(s.proc->WaitExit(std::chrono::seconds(20)), 0) << s.proc->Stderr();
  const auto took = std::chrono::steady_clock::now() - start;
  // The limit and then the rest of the stop; far below the 30 s of a
  // service that ignored the setting.
  EXPECT_GE(took, std::chrono::milliseconds(900));
  EXPECT_LT(took, testsupport::Scaled(std::chrono::seconds(5)));
  auto lines = s.proc->StderrLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("server stopped on SIGTERM: requests still running at the time "
                              "limit were cancelled"),
            std::string::npos)
      << lines.back();
  const auto warned =
      s.Logs("server stopped on SIGTERM: requests still running at the time limit were cancelled");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(Text(warned[0].at("level")), "warn");
  // The two closing messages exclude each other: a stop that cancelled a request must not also
  // report that every request was answered.
  EXPECT_TRUE(s.Logs("server stopped on SIGTERM: every request answered").empty());
}

}  // namespace
}  // namespace vexa
