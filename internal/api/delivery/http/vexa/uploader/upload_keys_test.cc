// Keys of new uploads across service processes and restarts, and the
// storage transport's independence from proxy settings of the environment:
// the built service against the S3 server of scripts/test and the platform
// stand-in.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "configs/config.h"
#include "devtools/platform-standin/testing/fixture.h"
#include "internal/api/delivery/http/vexa/testing/service_process.h"
#include "internal/api/repositories/s3/init.h"
#include "internal/api/repositories/s3/repository.h"
#include "pkg/api/http/testing/test_client.h"
#include "test/support/s3_env.h"
#include "test/support/s3_store.h"

namespace vexa::uploader {
namespace {

using pkg::api::httpserver::testing::TestClient;
using standin::testing::Ids;
using vexa::testing::FreePort;
using vexa::testing::ServiceProcess;

const std::string kAuth = "Bearer " + std::string(Ids::kToken);

int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::unique_ptr<ServiceProcess> StartService(
    std::vector<std::pair<std::string, std::string>> env = {}, std::string level = "warn") {
  auto s = ServiceProcess::Listen(UPLOAD_SERVICE_BIN, {.level = std::move(level)}, std::move(env));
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
  if (u.upload_id.empty()) return;
  auto client = TestClient::Connect(port);
  client->Do("DELETE", "/v2/uppy/s3/multipart/" + u.upload_id + "?key=" + u.key,
             {{"Authorization", kAuth}});
}

TEST(UploadKeys, TwoServicesOnOneBucketNeverShareAKey) {
  if (!vexa::testing::PeersAvailable()) GTEST_SKIP() << "S3_TEST_* variables not set";
  // Keys of the seconds form run ahead of the clock under a burst; in a
  // bucket of their own they cannot crowd out the uploads of tests that run
  // beside this one on the shared bucket.
  testsupport::ScratchBucket scratch("upload-keys");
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

// Signs a single PUT of "clip.webm" (POST /v2/uppy/sign-s3); the URL, empty
// on failure.
std::string SignPut(TestClient& client) {
  auto r = client.Do("POST", "/v2/uppy/sign-s3",
                     {{"Authorization", kAuth}, {"Content-Type", "application/json"}},
                     R"({"filename":"clip.webm","type":"video/webm"})");
  EXPECT_TRUE(r && r->status == 200) << (r ? r->body : client.error());
  if (!r || r->status != 200) return {};
  return std::string(boost::json::parse(r->body).as_object()["url"].as_string());
}

// The object key of a presigned URL: its path after the bucket, before the query.
std::string KeyOfUrl(const std::string& url, const std::string& bucket) {
  const size_t at = url.find("/" + bucket + "/");
  if (at == std::string::npos) return {};
  const size_t from = at + bucket.size() + 2;
  return url.substr(from, url.find('?', from) - from);
}

TEST(UploadKeys, TwoServicesWithUniqueKeysNeverShareOne) {
  if (!vexa::testing::PeersAvailable()) GTEST_SKIP() << "S3_TEST_* variables not set";
  const std::string bucket = testsupport::ReadS3TestEnv()->bucket;
  const int64_t begin = UnixNow();
  auto a = StartService({{"APPLICATION_UPLOAD_KEYS", "unique"}});
  auto b = StartService({{"APPLICATION_UPLOAD_KEYS", "unique"}});
  // 20 rounds in which both processes answer at the same moment: a signed
  // single PUT and a multipart create on each, on two connections each.
  constexpr int kRounds = 20;
  std::barrier round(4);
  struct Issued {
    std::vector<std::string> put_urls;
    std::vector<Upload> uploads;
  };
  std::mutex mu;
  std::map<uint16_t, Issued> issued;
  std::vector<std::thread> threads;
  for (uint16_t port : {a->port(), b->port()}) {
    for (int kind = 0; kind < 2; ++kind) {
      threads.emplace_back([&, port, kind] {
        auto client = TestClient::Connect(port);
        for (int i = 0; i < kRounds; ++i) {
          round.arrive_and_wait();
          std::string url = kind == 0 ? SignPut(*client) : std::string();
          Upload u = kind == 1 ? Create(*client) : Upload{};
          std::lock_guard lock(mu);
          if (kind == 0) issued[port].put_urls.push_back(url);
          if (kind == 1) issued[port].uploads.push_back(u);
        }
      });
    }
  }
  for (auto& t : threads) t.join();
  const int64_t end = UnixNow();

  // Every key is of the unique form, at the true second, and used once.
  const std::regex form(R"(uploaded-([0-9]{10})-[0-9a-f]{32}/video\.(webm|mp4))");
  std::map<std::string, int> uses;
  std::map<std::string, std::string> put_key_url;
  for (auto& [port, what] : issued) {
    for (const auto& url : what.put_urls) {
      put_key_url[KeyOfUrl(url, bucket)] = url;
      ++uses[KeyOfUrl(url, bucket)];
    }
    for (const auto& u : what.uploads) ++uses[u.key];
  }
  EXPECT_EQ(uses.size(), 4u * kRounds);
  for (const auto& [key, n] : uses) {
    EXPECT_EQ(n, 1) << key;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(key, m, form)) << key;
    const int64_t second = std::stoll(m[1]);
    EXPECT_TRUE(second >= begin && second <= end) << key << " outside " << begin << ".." << end;
  }
  // The browsers' PUTs, sent at once to both processes' URLs: every
  // recording is stored under its own key, none overwritten.
  std::vector<std::thread> puts;
  std::atomic<int> stored{0};
  for (const auto& [key, url] : put_key_url) {
    puts.emplace_back([&, key, url] {
      if (testsupport::PresignedPut(url, "recording " + key, "video/webm") == 200) ++stored;
    });
  }
  for (auto& t : puts) t.join();
  EXPECT_EQ(stored.load(), static_cast<int>(put_key_url.size()));
  for (const auto& [key, url] : put_key_url) {
    EXPECT_EQ(testsupport::StoreGet("/" + key).value_or("<missing>"), "recording " + key);
    testsupport::StoreDelete(key);
  }
  for (const auto& [port, what] : issued) {
    for (const auto& u : what.uploads) Abort(port, u);
  }
}

// The test bucket through the service's own repository, as an earlier
// process of the service reached it.
std::shared_ptr<repositories::S3Repository> Bucket() {
  const auto env = testsupport::ReadS3TestEnv().value();
  pkg::config::S3 s3{.Host = env.endpoint,
                     .AccessKey = env.access_key,
                     .SecretKey = env.secret_key,
                     .BucketName = env.bucket};
  auto clients = repositories::s3::InitS3Client(true, s3);
  if (!clients) return nullptr;
  return repositories::s3::NewS3Repository(configs::New(), clients->s3Client, clients->s3ClientV2,
                                           env.bucket, pkg::logger::Logger());
}

// Runs `work(i)` for i in [0, n) on 8 threads.
void OnEightThreads(int n, const std::function<void(int)>& work) {
  std::atomic<int> next{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < 8; ++w) {
    workers.emplace_back([&] {
      for (int i; (i = next++) < n;) work(i);
    });
  }
  for (auto& t : workers) t.join();
}

TEST(UploadKeys, ARestartAfterABurstGetsItsFirstKeyAtOnce) {
  if (!vexa::testing::PeersAvailable()) GTEST_SKIP() << "S3_TEST_* variables not set";
  // An earlier process ran a burst of 1,100 multipart creates in the seconds
  // form, far ahead of the clock: its uploads, still in progress, are made
  // here straight in the store, one per second from now on.
  constexpr int kBurst = 1100;
  // In a bucket of its own: on the shared one, a service of a test running
  // beside this one that created an upload while the burst was being made
  // met a burst key at every attempt, and its create failed after 16.
  testsupport::ScratchBucket scratch("upload-burst");
  auto bucket = Bucket();
  ASSERT_TRUE(bucket);
  const pkg::Context ctx = pkg::Context::Background();
  const int64_t now = UnixNow();
  auto key_at = [&](int i) { return "uploaded-" + std::to_string(now + i) + "/video.mp4"; };
  std::vector<std::string> ids(kBurst);
  OnEightThreads(kBurst, [&](int i) {
    auto id = bucket->CreateMultipartUpload(ctx, key_at(i), "video/mp4", {});
    if (id) ids[i] = *id;
  });
  ASSERT_EQ(std::count(ids.begin(), ids.end(), std::string()), 0);

  // The restarted process answers its first create and its first signed PUT
  // with keys past the burst: it lists the store once rather than walking
  // second by second (that took a minute and ended in 500).
  auto s = StartService({}, "info");
  auto client = TestClient::Connect(s->port());
  const auto start = std::chrono::steady_clock::now();
  Upload u = Create(*client);
  const auto took = std::chrono::steady_clock::now() - start;
  std::string url = SignPut(*client);
  ASSERT_FALSE(u.key.empty()) << s->Stderr();
  EXPECT_GE(std::stoll(u.key.substr(9, u.key.find('/') - 9)), now + kBurst) << u.key;
  EXPECT_NE(url.find("/uploaded-"), std::string::npos) << url;
  EXPECT_NE(s->Stderr().find("upload keys: the store holds"), std::string::npos) << s->Stderr();
  std::printf(
      "first create after the burst: %lld ms\n",
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));

  Abort(s->port(), u);
  OnEightThreads(kBurst,
                 [&](int i) { (void)bucket->AbortMultipartUpload(ctx, key_at(i), ids[i]); });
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
