// The token middleware in the built service, against the platform stand-in:
// where the token is found, the one catalogue call per request, the 401
// answer in both languages, and that no token reaches the log.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "api_video/api_video.pb.h"

#include "devtools/platform-standin/testing/fixture.h"
#include "internal/api/delivery/http/vexa/testing/service_process.h"
#include "pkg/api/http/testing/test_client.h"

namespace middleware {
namespace {

using pkg::api::httpserver::testing::TestClient;
using standin::testing::Ids;
using vexa::testing::ServiceProcess;

constexpr const char* kMethod = "/api_video.Api/GetUserIDByToken";
const std::string kUnauthorizedRu = "{\"code\":401,\"message\":\"Вы не авторизованы\"}\n";
const std::string kUnauthorizedEn = "{\"code\":401,\"message\":\"Unauthorized\"}\n";
const std::string kNotFound = "{\"message\":\"Not Found\"}\n";

class TokenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!vexa::testing::PeersAvailable()) GTEST_SKIP() << "S3_TEST_* not set; run scripts/test";
    proc_ = ServiceProcess::Listen(UPLOAD_SERVICE_BIN);
    port_ = proc_->port();
    ASSERT_TRUE(proc_->listening()) << proc_->Stderr();
  }
  standin::testing::StandInServer& standin() { return *proc_->standin(); }

  uint16_t port_ = 0;
  std::unique_ptr<ServiceProcess> proc_;
};

TEST_F(TokenTest, TokenSourcesInOrder) {
  const std::string good = Ids::kToken;
  struct Case {
    std::string name;
    std::string target;
    std::vector<std::pair<std::string, std::string>> fields;
    std::string sent;  // the token the catalogue receives
    int status;
  } cases[] = {
      {"bearer with blanks", "/v2/none", {{"Authorization", "Bearer  " + good + " "}}, good, 404},
      {"bearer glued", "/v2/none", {{"Authorization", "Bearer" + good}}, good, 404},
      {"lower-case bearer kept",
       "/v2/none",
       {{"Authorization", "bearer " + good}},
       "bearer " + good,
       401},
      {"bearer only, then header",
       "/v2/none",
       {{"Authorization", "Bearer"}, {"accessToken", good}},
       good,
       404},
      {"header name in any case", "/v1/none", {{"ACCESSTOKEN", good}}, good, 404},
      {"header unchanged", "/v2/none", {{"accessToken", "a b"}}, "a b", 401},
      {"header before query", "/v2/none?accessToken=other", {{"accessToken", good}}, good, 404},
      {"query last", "/v2/none?accessToken=" + good, {{"Authorization", "Bearer "}}, good, 404},
      {"query name exact", "/v2/none?accesstoken=" + good, {}, "", 401},
      {"no token at all", "/v2/uppy/s3/multipart", {}, "", 401},
  };
  auto client = TestClient::Connect(port_);
  for (const auto& c : cases) {
    const size_t before = standin().Calls(kMethod).size();
    auto r = client->Do("GET", c.target, c.fields);
    ASSERT_TRUE(r) << c.name << ": " << client->error();
    EXPECT_EQ(r->status, c.status) << c.name;
    EXPECT_EQ(r->body, c.status == 401 ? kUnauthorizedRu : kNotFound) << c.name;
    auto calls = standin().Calls(kMethod);
    ASSERT_EQ(calls.size(), before + 1) << c.name << ": one catalogue call per request";
    api_video::GetUserIDByTokenRequest req;
    calls.back().request().UnpackTo(&req);
    EXPECT_EQ(req.token(), c.sent) << c.name;
  }
}

TEST_F(TokenTest, RefusalLanguageAndLogs) {
  struct Case {
    std::string language;
    std::string body;
  } cases[] = {
      {"en-EN", kUnauthorizedEn},
      {"en-US", kUnauthorizedRu},
      {"EN-EN", kUnauthorizedRu},
      {"", kUnauthorizedRu},
  };
  auto client = TestClient::Connect(port_);
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> fields = {{"Authorization", "Bearer wrong"}};
    if (!c.language.empty()) fields.emplace_back("Accept-Language", c.language);
    auto r = client->Do("POST", "/v2/uppy/sign-s3", fields, "{}");
    ASSERT_TRUE(r) << client->error();
    EXPECT_EQ(r->status, 401);
    EXPECT_EQ(r->body, c.body) << c.language;
  }
  // A preflight is answered by CORS and never reaches the catalogue.
  const size_t before = standin().Calls(kMethod).size();
  auto pre =
      client->Do("OPTIONS", "/v2/uppy/sign-s3",
                 {{"Origin", "https://a.example"}, {"Access-Control-Request-Method", "POST"}});
  ASSERT_TRUE(pre);
  EXPECT_EQ(pre->status, 204);
  EXPECT_EQ(standin().Calls(kMethod).size(), before);

  // Valid tokens from both places, then the log is searched for them.
  ASSERT_TRUE(client->Do("GET", std::string("/v2/x?accessToken=") + Ids::kToken));
  ASSERT_TRUE(
      client->Do("GET", "/v2/x", {{"Authorization", std::string("Bearer ") + Ids::kToken}}));
  const std::string log = proc_->Stderr();
  EXPECT_EQ(log.find(Ids::kToken), std::string::npos) << "a token reached the log";
  EXPECT_NE(log.find("Token middleware GetUserIDByToken GetUserIDByToken:rpc error: code = "),
            std::string::npos);
}

// A complete request followed by a half-close (as HTTP/1.0 clients and
// scripts send one) while its token is being looked up: the service takes the
// client for gone and cancels the lookup, and a cancelled lookup is no
// refusal: no 401, no refusal logged, the request logged as ended by the
// client.
TEST_F(TokenTest, HalfCloseDuringTheLookupIsNoRefusal) {
  standin().Inject(kMethod, 0, "", 2000, 1);  // the lookup answers after 2 s
  auto client = TestClient::Connect(port_);
  ASSERT_TRUE(client->ok()) << client->error();
  client->Send(std::string("POST /v2/uppy/sign-s3 HTTP/1.1\r\nHost: t\r\nAuthorization: Bearer ") +
               Ids::kToken + "\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}");
  client->ShutdownWrite();
  auto r = client->Read();
  if (r) EXPECT_NE(r->status, 401) << r->body;
  // The request's own end, not a fixed wait: its "finished call" line.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (proc_->Stderr().find("finished call") == std::string::npos &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const std::string log = proc_->Stderr();
  ASSERT_NE(log.find("finished call"), std::string::npos) << log;
  EXPECT_NE(log.find("the client went away before its token was checked"), std::string::npos)
      << log;
  EXPECT_EQ(log.find("Token middleware GetUserIDByToken GetUserIDByToken:"), std::string::npos)
      << log;
  EXPECT_EQ(log.find("\"status\":401"), std::string::npos) << log;
}

}  // namespace
}  // namespace middleware
