// The token middleware in the built service, against the platform stand-in:
// a preflight never reaches the catalogue, no token reaches the log, and a
// client that goes away during the lookup is no refusal. Where the token is
// found, the one lookup per request and the 401 answer in both languages are
// checked in-process (token_inprocess_test.cc).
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

TEST_F(TokenTest, PreflightAndLogs) {
  auto client = TestClient::Connect(port_);
  // A refused token is logged with the catalogue's error.
  auto refused = client->Do("POST", "/v2/uppy/sign-s3", {{"Authorization", "Bearer wrong"}}, "{}");
  ASSERT_TRUE(refused) << client->error();
  EXPECT_EQ(refused->status, 401);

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
