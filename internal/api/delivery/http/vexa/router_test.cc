// The router served in-process: route table, groups and their catch-all,
// panic recovery, health and readiness endpoints.
#include "internal/api/delivery/http/vexa/router.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>

#include "pkg/api/http/testing/test_client.h"
#include "pkg/core/request_values.h"

namespace vexa {
namespace {

namespace httpserver = pkg::api::httpserver;
using httpserver::testing::TestClient;

// Answers with its own name, then each path parameter and the user ID if one is set, for example
// "CreateLogo channelID=x user=u-1". One body comparison thus checks the chosen handler, the
// parameter names and values, and whether the token middleware ran.
httpserver::Handler Echo(std::string name) {
  return [name](httpserver::Request& r) -> pkg::Status {
    std::string body = name;
    for (const auto& p : r.params()) body += " " + p.name + "=" + p.value;
    if (const std::string* user = r.context().Value(pkg::kUserID)) body += " user=" + *user;
    r.response().Blob(200, "text/plain", body);
    return pkg::Ok();
  };
}

// Resolves every name to Echo(name), except the one it is told to lack and
// the one whose handler panics.
class FakeHandler : public RouteHandler {
 public:
  // The empty defaults match no handler name in kRouteTable, so a default FakeHandler resolves
  // every row and none of its handlers throws.
  explicit FakeHandler(std::string missing = "", std::string panicking = "")
      : missing_(std::move(missing)), panicking_(std::move(panicking)) {}
  httpserver::Handler Resolve(std::string_view name) override {
    // The empty Handler is what makes Router::Register refuse the table.
    if (name == missing_) return nullptr;
    if (name == panicking_) {
      return [](httpserver::Request&) -> pkg::Status { throw std::runtime_error("boom"); };
    }
    return Echo(std::string(name));
  }

 private:
  std::string missing_, panicking_;
};

// Compares the pattern text as written in the table, parameter names included; it does not match
// concrete paths.
bool InRouteTable(std::string_view method, std::string_view path) {
  for (const RouteTableRow& row : kRouteTable) {
    if (row.method == method && row.path == path) return true;
  }
  return false;
}

// Lets requests with "Authorization: good" through as user u-1, refuses others.
httpserver::Middleware FakeToken() {
  return [](httpserver::Handler next) -> httpserver::Handler {
    return [next](httpserver::Request& r) -> pkg::Status {
      if (r.header().Get("Authorization") != "good") {
        r.response().JSON(401, R"({"code":401,"message":"Unauthorized"})");
        return pkg::Ok();
      }
      // Echo reads this value back as " user=u-1", which shows that the context set here reaches
      // the handler.
      r.SetContext(r.context().WithValue(pkg::kUserID, std::string("u-1")));
      return next(r);
    };
  };
}

// A storage component that is down: Check fails each time, and the name, status and error text
// given here reappear in the readiness answer.
class FakeS3 : public pkg::tools::health::MonitoredService {
 public:
  pkg::Status Check() override { return pkg::Fail("s3 connection failed"); }
  std::string ErrorStatus() const override { return "FAIL"; }
  std::string Name() const override { return "S3"; }
};

// Standard output redirected to a file while alive.
class StdoutCapture {
 public:
  StdoutCapture() {
    // Flushes first so that text buffered before the capture still goes to the real standard
    // output and not into the file.
    std::fflush(stdout);
    saved_ = dup(1);
    file_ = std::tmpfile();
    // Redirects descriptor 1 itself. The router runs inside the test process, so what Recover
    // writes to stdout lands in the file too.
    dup2(fileno(file_), 1);
  }
  ~StdoutCapture() {
    // Sends remaining buffered text to the file before descriptor 1 is restored; otherwise it
    // would appear on the real output.
    std::fflush(stdout);
    dup2(saved_, 1);
    close(saved_);
    std::fclose(file_);
  }
  std::string Text() {
    std::fflush(stdout);
    std::string out;
    // Descriptor 1 shares its file offset with file_. Rewinding moves both to the start, and
    // reading to the end puts both back behind the last byte, so later output is appended.
    std::rewind(file_);
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) out.append(buf, n);
    return out;
  }

 private:
  int saved_;
  FILE* file_;
};

// The member order matters: the listener was opened on the router's server, and being declared
// last it is destroyed first.
struct Served {
  std::unique_ptr<Router> router;
  std::unique_ptr<httpserver::Listener> listener;
  std::unique_ptr<TestClient> Connect() { return TestClient::Connect(listener->port()); }
};

// Starts a router on a loopback port chosen by the system (port 0); Connect asks the listener for
// the actual number. A null token, handler or s3 is passed on to NewRouter as it is.
Served Serve(httpserver::Middleware token, std::shared_ptr<RouteHandler> handler,
             std::shared_ptr<pkg::tools::health::MonitoredService> s3, std::string instance = "") {
  Served s;
  pkg::config::HTTP cfg;
  cfg.Security.CorsAllowOrigin = {"https://*.example"};
  s.router = std::make_unique<Router>(NewRouter(pkg::Context::Background(), pkg::logger::Logger(),
                                                std::move(token), {}, std::move(handler),
                                                std::move(s3), cfg));
  auto l = s.router->Listen("127.0.0.1:0", instance);
  EXPECT_TRUE(l) << l.error().Text();
  s.listener = std::move(*l);
  s.listener->Start();
  return s;
}

// The expected bodies end in a newline that FakeToken does not pass to JSON(); the response adds
// it.
const char kNotFound[] = "{\"message\":\"Not Found\"}\n";
const char kUnauthorized[] = "{\"code\":401,\"message\":\"Unauthorized\"}\n";

TEST(RouterTest, EveryRowOfTheTableIsServedByItsHandler) {
  auto s = Serve(FakeToken(), std::make_shared<FakeHandler>(), nullptr);
  auto c = s.Connect();
  for (const RouteTableRow& row : kRouteTable) {
    // Each parameter segment ":name" gets the value "p<position>".
    std::string target, want(row.handler);
    std::string_view rest = row.path.substr(1);
    // Walks the pattern segment by segment, building the request target and the expected echo
    // together. "/v2/channels/:channel_id/:image_type" has its parameters at positions 2 and 3,
    // which gives the target "/v2/channels/p2/p3" and the text "UploadChannelImage channel_id=p2
    // image_type=p3". Values differ by position, so swapped parameters would show.
    for (int i = 0; !rest.empty(); ++i) {
      const size_t slash = rest.find('/');
      std::string_view seg = rest.substr(0, slash);
      // Without a further slash this was the last segment, and the empty rest ends the loop.
      rest = slash == std::string_view::npos ? "" : rest.substr(slash + 1);
      if (seg.starts_with(':')) {
        const std::string value = "p" + std::to_string(i);
        target += "/" + value;
        want += " " + std::string(seg.substr(1)) + "=" + value;
      } else {
        target += "/" + std::string(seg);
      }
    }
    auto r = c->Do(std::string(row.method), target, {{"Authorization", "good"}});
    ASSERT_TRUE(r) << c->error();
    EXPECT_EQ(r->status, 200) << row.method << " " << target;
    EXPECT_EQ(r->body, want + " user=u-1") << row.method << " " << target;
  }
}

// Leaves out one handler name at a time, so that each row's method is shown to be required for
// start-up.
TEST(RouterTest, RowWithoutHandlerStopsStartUp) {
  for (const RouteTableRow& row : kRouteTable) {
    Router router = NewRouter(pkg::Context::Background(), pkg::logger::Logger(), FakeToken(), {},
                              std::make_shared<FakeHandler>(std::string(row.handler)), nullptr, {});
    auto l = router.Listen("127.0.0.1:0", "");
    ASSERT_FALSE(l) << row.handler;
    // The error names the first row served by the missing method.
    const RouteTableRow* first = &row;
    // Two rows can share a method. GeneratePresignedURL serves
    // "/v1/uploader/generate-presigned-url" and "/v1/records/generate-presigned-url", and Register
    // stops at the first of them, so the error for either names the uploader path.
    for (const RouteTableRow& r : kRouteTable) {
      if (r.handler == row.handler) {
        first = &r;
        break;
      }
    }
    EXPECT_EQ(l.error().Text(),
              "route " + std::string(first->method) + " " + std::string(first->path) +
                  ": the route handler has no method " + std::string(row.handler));
  }
  // A null handler is refused before the table is looked at, with an error of its own.
  Router router = NewRouter(pkg::Context::Background(), pkg::logger::Logger(), FakeToken(), {},
                            nullptr, nullptr, {});
  auto l = router.Listen("127.0.0.1:0", "");
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().Text(), "router: no route handler");
}

TEST(RouterTest, GroupsAndTheirCatchAll) {
  auto s = Serve(FakeToken(), std::make_shared<FakeHandler>(), nullptr);
  auto c = s.Connect();
  struct Case {
    std::string method, target;
    bool token;
    int status;
    std::string body;
    // Set for the image routes: until this pattern's row is in kRouteTable,
    // the request falls to the catch-all.
    std::string pattern = "";
  };
  const Case cases[] = {
      // A literal segment wins over a parameter at the same place.
      {"POST", "/v2/channels/x/upload-logo", true, 200, "CreateLogo channelID=x user=u-1",
       "/v2/channels/:channelID/upload-logo"},
      {"POST", "/v2/channels/x/logo", true, 200,
       "UploadChannelImage channel_id=x image_type=logo user=u-1",
       "/v2/channels/:channel_id/:image_type"},
      {"DELETE", "/v2/channels/x/banner", true, 200,
       "DeleteChannelImage channel_id=x image_type=banner user=u-1",
       "/v2/channels/:channel_id/:image_type"},
      {"POST", "/v1/admin/banners", true, 200, "UploadBanner user=u-1", "/v1/admin/banners"},
      {"POST", "/v2/uppy/sign-s3", false, 401, kUnauthorized},
      // The catch-all runs the token middleware first.
      {"GET", "/v2/uppy/s3/multipart", true, 404, kNotFound},
      {"GET", "/v2/uppy/s3/multipart", false, 401, kUnauthorized},
      // A known path with another method inside a group: 404 too.
      {"GET", "/v1/uploader/generate-presigned-url", true, 404, kNotFound},
      {"GET", "/v2/not/in/table", true, 404, kNotFound},
      {"GET", "/v3/anything", false, 404, kNotFound},
  };
  for (const Case& k : cases) {
    std::vector<std::pair<std::string, std::string>> fields;
    if (k.token) fields.emplace_back("Authorization", "good");
    auto r = c->Do(k.method, k.target, fields);
    ASSERT_TRUE(r) << c->error();
    // Cases without a pattern are always compared as written; the others expect the catch-all's
    // 404 if their row is missing.
    const bool served = k.pattern.empty() || InRouteTable(k.method, k.pattern);
    EXPECT_EQ(r->status, served ? k.status : 404) << k.method << " " << k.target;
    EXPECT_EQ(r->body, served ? k.body : kNotFound) << k.method << " " << k.target;
  }
}

// A null middleware leaves the groups without one: requests need no token, the echo carries no
// user, and an unknown path in a group gets 404 and not 401.
TEST(RouterTest, WithoutGroupMiddleware) {
  auto s = Serve(nullptr, std::make_shared<FakeHandler>(), nullptr);
  auto c = s.Connect();
  auto r = c->Do("POST", "/v2/uppy/sign-s3");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "GenerateNonMultipartPresignedURL");
  r = c->Do("POST", "/v2/unknown");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body, kNotFound);
}

// The handler of one route throws. The test checks the answer, the line on standard output, and
// that the same client is served afterwards on another route.
TEST(RouterTest, PanicIsRecoveredAndTheNextRequestServed) {
  auto s = Serve(FakeToken(), std::make_shared<FakeHandler>("", "PrepareUploadPart"), nullptr);
  auto c = s.Connect();
  StdoutCapture out;
  auto r = c->Do("GET", "/v2/uppy/s3/multipart/u1/3", {{"Authorization", "good"}});
  ASSERT_TRUE(r) << c->error();
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body, "{\"code\":500,\"message\":\"Internal Server Error\"}\n");
  // Recover flushes the line before it writes the answer, so the line is in the file once the
  // client has its reply.
  const std::string text = out.Text();
  EXPECT_TRUE(text.starts_with("[PANIC RECOVER] boom ")) << text;
  EXPECT_EQ(text.back(), '\n');
  // The fixed part is 22 characters long. The line must exceed 42, which proves that stack text is
  // there, and may not exceed 22 + 4096 = 4118, the limit set by kStackLimit.
  EXPECT_GT(text.size(), std::string("[PANIC RECOVER] boom \n").size() + 20) << "stack text";
  EXPECT_LE(text.size(), std::string("[PANIC RECOVER] boom \n").size() + 4096);

  r = c->Do("GET", "/v2/uppy/s3/multipart/u1", {{"Authorization", "good"}});
  ASSERT_TRUE(r) << c->error();
  EXPECT_EQ(r->status, 200);
}

// Passes no storage component, so the readiness answer is OK and has no "S3" entry. The ping cases
// need the instance ID "node-7" given here: a missing parameter counts as a mismatch.
TEST(RouterTest, PingAndHealth) {
  auto s = Serve(nullptr, std::make_shared<FakeHandler>(), nullptr, "node-7");
  auto c = s.Connect();
  struct Case {
    std::string target;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"/ping?service_node_id=node-7", 204, ""},
      {"/ping", 400, "\"service_node_id is not equal to executed one in this instance\"\n"},
      {"/ping?service_node_id=abc", 400,
       "\"service_node_id is not equal to executed one in this instance\"\n"},
      {"/healthCheck", 204, ""},
      {"/api/v1/health", 200, "\"\"\n"},
      {"/api/v1/ready", 200, "{\"status\":\"OK\",\"health\":{\"errors\":[]}}\n"},
      {"/", 404, "{\"code\":404,\"message\":\"Method not found\"}\n"},
  };
  for (const Case& k : cases) {
    auto r = c->Do("GET", k.target);
    ASSERT_TRUE(r) << c->error();
    EXPECT_EQ(r->status, k.status) << k.target;
    EXPECT_EQ(r->body, k.body) << k.target;
  }
}

// Compare with the null component in PingAndHealth: a component whose check fails turns readiness
// into 504, with its ErrorStatus as "status" and its error prefixed by its name.
TEST(RouterTest, ReadinessWithStorageDown) {
  auto s = Serve(nullptr, std::make_shared<FakeHandler>(), std::make_shared<FakeS3>());
  auto r = s.Connect()->Do("GET", "/api/v1/ready");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 504);
  EXPECT_EQ(r->body,
            "{\"status\":\"FAIL\",\"health\":{\"S3\":false,\"errors\":[\"S3: s3 connection "
            "failed\"]}}\n");
}

// The request carries no Authorization, so FakeToken would answer 401; the 204 shows that it was
// not run. The Allow list names the methods that kRouteTable has for this path, GET and DELETE,
// besides OPTIONS.
TEST(RouterTest, PreflightNeverReachesTheGroupMiddleware) {
  auto s = Serve(FakeToken(), std::make_shared<FakeHandler>(), nullptr);
  auto r = s.Connect()->Do(
      "OPTIONS", "/v2/uppy/s3/multipart/u1",
      {{"Origin", "https://app.example"}, {"Access-Control-Request-Method", "DELETE"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 204);
  EXPECT_EQ(r->header.Get("Access-Control-Allow-Origin"), "https://app.example");
  EXPECT_EQ(r->header.Get("Access-Control-Expose-Headers"), "Access-Control-Allow-Headers");
  EXPECT_EQ(r->header.Get("Allow"), "OPTIONS, GET, DELETE");

  // A simple request with the origin gets the full exposed list instead.
  r = s.Connect()->Do("GET", "/healthCheck", {{"Origin", "https://app.example"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header.Get("Access-Control-Expose-Headers"),
            "Access-Control-Allow-Headers,Content-Type,Content-Length,Location,ETag");
}

}  // namespace
}  // namespace vexa
