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

httpserver::Handler Echo(std::string name) {
  return [name](httpserver::Request& r) -> pkg::Status {
    std::string body = name;
    for (const auto& p : r.params()) body += " " + p.name + "=" + p.value;
    if (const std::string* user = r.context().Value(pkg::kUserID)) body += " user=" + *user;
    r.response().Blob(200, "text/plain", body);
    return pkg::Ok();
  };
}

class FakeHandler : public RouteHandler {
 public:
  std::vector<Route> Routes() override {
    return {
        {"POST", "/v2/channels/:channelID/upload-logo", Echo("CreateLogo")},
        {"POST", "/v2/channels/:channel_id/:image_type", Echo("UploadChannelImage")},
        {"DELETE", "/v2/channels/:channel_id/:image_type", Echo("DeleteChannelImage")},
        {"POST", "/v1/admin/banners", Echo("UploadBanner")},
        {"GET", "/v2/uppy/s3/multipart/:uploadId/:partNumber",
         [](httpserver::Request&) -> pkg::Status { throw std::runtime_error("boom"); }},
        {"GET", "/v2/not/in/table", Echo("stray")},
    };
  }
};

// Lets requests with "Authorization: good" through as user u-1, refuses others.
httpserver::Middleware FakeToken() {
  return [](httpserver::Handler next) -> httpserver::Handler {
    return [next](httpserver::Request& r) -> pkg::Status {
      if (r.header().Get("Authorization") != "good") {
        r.response().JSON(401, R"({"code":401,"message":"Unauthorized"})");
        return pkg::Ok();
      }
      r.SetContext(r.context().WithValue(pkg::kUserID, std::string("u-1")));
      return next(r);
    };
  };
}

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
    std::fflush(stdout);
    saved_ = dup(1);
    file_ = std::tmpfile();
    dup2(fileno(file_), 1);
  }
  ~StdoutCapture() {
    std::fflush(stdout);
    dup2(saved_, 1);
    close(saved_);
    std::fclose(file_);
  }
  std::string Text() {
    std::fflush(stdout);
    std::string out;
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

struct Served {
  std::unique_ptr<Router> router;
  std::unique_ptr<httpserver::Listener> listener;
  std::unique_ptr<TestClient> Connect() { return TestClient::Connect(listener->port()); }
};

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

TEST(RouterTest, RouteTableAndGroups) {
  auto s = Serve(FakeToken(), std::make_shared<FakeHandler>(), nullptr);
  auto c = s.Connect();
  struct Case {
    std::string method, target;
    bool token;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"POST", "/v2/channels/x/upload-logo", true, 200, "CreateLogo channelID=x user=u-1"},
      {"POST", "/v2/channels/x/logo", true, 200,
       "UploadChannelImage channel_id=x image_type=logo user=u-1"},
      {"DELETE", "/v2/channels/x/banner", true, 200,
       "DeleteChannelImage channel_id=x image_type=banner user=u-1"},
      {"POST", "/v1/admin/banners", true, 200, "UploadBanner user=u-1"},
      {"POST", "/v2/channels/x/logo", false, 401, "{\"code\":401,\"message\":\"Unauthorized\"}\n"},
      // The catch-all runs the token middleware first.
      {"GET", "/v2/uppy/s3/multipart", true, 404, "{\"message\":\"Not Found\"}\n"},
      {"GET", "/v2/uppy/s3/multipart", false, 401, "{\"code\":401,\"message\":\"Unauthorized\"}\n"},
      // A route whose handler has not been provided falls to the catch-all.
      {"POST", "/v2/uppy/sign-s3", true, 404, "{\"message\":\"Not Found\"}\n"},
      // A known path with another method inside a group: 404 too.
      {"GET", "/v1/admin/banners", true, 404, "{\"message\":\"Not Found\"}\n"},
      // A route not in the table is not served.
      {"GET", "/v2/not/in/table", true, 404, "{\"message\":\"Not Found\"}\n"},
      {"GET", "/v3/anything", false, 404, "{\"message\":\"Not Found\"}\n"},
  };
  for (const Case& k : cases) {
    std::vector<std::pair<std::string, std::string>> fields;
    if (k.token) fields.emplace_back("Authorization", "good");
    auto r = c->Do(k.method, k.target, fields);
    ASSERT_TRUE(r) << c->error();
    EXPECT_EQ(r->status, k.status) << k.method << " " << k.target;
    EXPECT_EQ(r->body, k.body) << k.method << " " << k.target;
  }
}

TEST(RouterTest, WithoutGroupMiddleware) {
  auto s = Serve(nullptr, nullptr, nullptr);
  auto r = s.Connect()->Do("POST", "/v2/uppy/sign-s3");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body, "{\"message\":\"Not Found\"}\n");
}

TEST(RouterTest, PanicIsRecoveredAndTheNextRequestServed) {
  auto s = Serve(FakeToken(), std::make_shared<FakeHandler>(), nullptr);
  auto c = s.Connect();
  StdoutCapture out;
  auto r = c->Do("GET", "/v2/uppy/s3/multipart/u1/3", {{"Authorization", "good"}});
  ASSERT_TRUE(r) << c->error();
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body, "{\"code\":500,\"message\":\"Internal Server Error\"}\n");
  const std::string text = out.Text();
  EXPECT_TRUE(text.starts_with("[PANIC RECOVER] boom ")) << text;
  EXPECT_EQ(text.back(), '\n');
  EXPECT_GT(text.size(), std::string("[PANIC RECOVER] boom \n").size() + 20) << "stack text";
  EXPECT_LE(text.size(), std::string("[PANIC RECOVER] boom \n").size() + 4096);

  r = c->Do("POST", "/v2/channels/x/upload-logo", {{"Authorization", "good"}});
  ASSERT_TRUE(r) << c->error();
  EXPECT_EQ(r->status, 200);
}

TEST(RouterTest, PingAndHealth) {
  auto s = Serve(nullptr, nullptr, nullptr, "node-7");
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

TEST(RouterTest, ReadinessWithStorageDown) {
  auto s = Serve(nullptr, nullptr, std::make_shared<FakeS3>());
  auto r = s.Connect()->Do("GET", "/api/v1/ready");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 504);
  EXPECT_EQ(r->body,
            "{\"status\":\"FAIL\",\"health\":{\"S3\":false,\"errors\":[\"S3: s3 connection "
            "failed\"]}}\n");
}

TEST(RouterTest, PreflightNeverReachesTheGroupMiddleware) {
  auto s = Serve(FakeToken(), std::make_shared<FakeHandler>(), nullptr);
  auto r = s.Connect()->Do(
      "OPTIONS", "/v2/channels/x/logo",
      {{"Origin", "https://app.example"}, {"Access-Control-Request-Method", "POST"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 204);
  EXPECT_EQ(r->header.Get("Access-Control-Allow-Origin"), "https://app.example");
  EXPECT_EQ(r->header.Get("Access-Control-Expose-Headers"), "Access-Control-Allow-Headers");
  EXPECT_EQ(r->header.Get("Allow"), "OPTIONS, POST, DELETE");

  // A simple request with the origin gets the full exposed list instead.
  r = s.Connect()->Do("GET", "/healthCheck", {{"Origin", "https://app.example"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header.Get("Access-Control-Expose-Headers"),
            "Access-Control-Allow-Headers,Content-Type,Content-Length,Location,ETag");
}

}  // namespace
}  // namespace vexa
