// Keys of new uploads across service processes, and the storage transport's
// independence from proxy settings of the environment: the built service
// against the S3 server of scripts/test and the platform stand-in.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "devtools/platform-standin/testing/fixture.h"
#include "internal/api/delivery/http/vexa/testing/service_process.h"
#include "pkg/api/http/testing/test_client.h"

namespace vexa::uploader {
namespace {

using pkg::api::httpserver::testing::TestClient;
using standin::testing::Ids;
using vexa::testing::FreePort;
using vexa::testing::ServiceProcess;

std::unique_ptr<ServiceProcess> StartService(
    std::vector<std::pair<std::string, std::string>> env = {}) {
  auto s = ServiceProcess::Listen(UPLOAD_SERVICE_BIN, {.level = "warn"}, std::move(env));
  if (!s->listening()) ADD_FAILURE() << s->Stderr();
  return s;
}

struct Upload {
  std::string key, upload_id;
};

// Creates one multipart upload of "clip.mp4"; empty fields on failure.
Upload Create(TestClient& client) {
  auto r = client.Do("POST", "/v2/uppy/s3/multipart",
                     {{"Authorization", "Bearer " + std::string(Ids::kToken)},
                      {"Content-Type", "application/json"}},
                     R"({"filename":"clip.mp4","type":"video/mp4","metadata":{}})");
  EXPECT_TRUE(r && r->status == 200) << (r ? r->body : client.error());
  if (!r || r->status != 200) return {};
  auto o = boost::json::parse(r->body).as_object();
  return {std::string(o["key"].as_string()), std::string(o["uploadId"].as_string())};
}

void Abort(uint16_t port, const Upload& u) {
  auto client = TestClient::Connect(port);
  client->Do("DELETE", "/v2/uppy/s3/multipart/" + u.upload_id + "?key=" + u.key,
             {{"Authorization", "Bearer " + std::string(Ids::kToken)}});
}

TEST(UploadKeys, TwoServicesOnOneBucketNeverShareAKey) {
  if (!vexa::testing::PeersAvailable()) GTEST_SKIP() << "S3_TEST_* variables not set";
  auto a = StartService(), b = StartService();
  // Both processes start in the same second and create uploads at once, on
  // several connections each.
  std::mutex mu;
  std::vector<std::pair<uint16_t, Upload>> made;
  std::vector<std::thread> threads;
  for (uint16_t port : {a->port(), b->port()}) {
    for (int t = 0; t < 3; ++t) {
      threads.emplace_back([&, port] {
        auto client = TestClient::Connect(port);
        for (int i = 0; i < 4; ++i) {
          Upload u = Create(*client);
          std::lock_guard lock(mu);
          made.emplace_back(port, u);
        }
      });
    }
  }
  for (auto& t : threads) t.join();
  std::map<std::string, int> uses;
  for (const auto& [port, u] : made) ++uses[u.key];
  for (const auto& [key, n] : uses) EXPECT_EQ(n, 1) << key;
  EXPECT_EQ(uses.size(), 24u);
  for (const auto& [port, u] : made) Abort(port, u);
}

TEST(UploadKeys, ProxyVariablesDoNotReachTheStorageClients) {
  if (!vexa::testing::PeersAvailable()) GTEST_SKIP() << "S3_TEST_* variables not set";
  // Nothing listens on the proxy port: a storage request sent there would fail
  // the bucket check at start-up. The platform stand-in is reached directly.
  const std::string proxy = "http://127.0.0.1:" + std::to_string(FreePort());
  auto s = StartService({{"http_proxy", proxy},
                         {"https_proxy", proxy},
                         {"ALL_PROXY", proxy},
                         {"no_grpc_proxy", "127.0.0.1,localhost"}});
  auto client = TestClient::Connect(s->port());
  Upload u = Create(*client);
  EXPECT_FALSE(u.upload_id.empty()) << s->Stderr();
  if (!u.upload_id.empty()) Abort(s->port(), u);
}

}  // namespace
}  // namespace vexa::uploader
