// Faults of the peers and of clients, injected into the built service as one
// table: the object store (through a fault-injecting proxy) stopped, silent,
// answering errors, malformed replies or cutting its answer short; the video
// catalogue and the audit service (through the stand-in's failure injection)
// failing with each gRPC code or answering too late; clients that hang up or
// send a byte at a time; the image routes with the store failing part-way,
// the catalogue refusing the record and files that are no images. Each case
// checks the answer, that it comes within a bound, that the process lives on,
// and at the end that no descriptors or memory were left behind.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "devtools/platform-standin/testing/fixture.h"
#include "internal/api/delivery/http/vexa/testing/service_process.h"
#include "internal/api/domain/download_stuff/imaging/library.h"
#include "internal/api/domain/download_stuff/imaging/testing/fixtures.h"
#include "pkg/api/http/testing/test_client.h"
#include "test/support/fault_proxy.h"
#include "test/support/proc_usage.h"
#include "test/support/process.h"
#include "test/support/s3_store.h"
#include "test/support/sanitized.h"

namespace {

using namespace std::chrono_literals;
using pkg::api::httpserver::testing::Reply;
using pkg::api::httpserver::testing::RequestText;
using pkg::api::httpserver::testing::TestClient;
using standin::testing::Ids;
using testsupport::FaultProxy;
using testsupport::OpenFds;
using testsupport::RssKiB;
using testsupport::Threads;
using Clock = std::chrono::steady_clock;

constexpr const char* kVideo = "/api_video.Api/";
constexpr const char* kAuditHit = "/st_audit_service.AuditService/Hit";

// Time bounds and injected delays are stretched for slower (instrumented)
// builds alike, so that a bound still tells a call that kept its deadline
// from one that waited the delay out.
using testsupport::Scaled;

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Polls `done` every 20 ms until it holds or `limit` passes; its last value.
bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// The rows with thousands of connections need as many descriptors on each
// side (this process and the service) plus room for everything else.
constexpr size_t kIdleConnections = 10000;
constexpr size_t kSlowBodies = 1000;
constexpr rlim_t kDescriptorsNeeded = kIdleConnections + 1024;
// Resident memory is not compared under a sanitizer: its allocator keeps
// freed memory in quarantine.
using testsupport::kSanitized;
// Resident memory (KiB) the service may keep after those rows: the I/O
// threads' allocator arenas hold on to part of it (see the rows).
constexpr size_t kRetainedKiB = 48 * 1024;
// Resident memory (KiB) the service may add while it holds the 10,000 idle
// connections (3.3 KB each; 1.5 KB measured), and keep after they closed
// (16 MiB measured).
constexpr size_t kIdleHeldKiB = 32 * 1024;
constexpr size_t kIdleRetainedKiB = 32 * 1024;

// Raises this process's soft descriptor limit to `want`, or to the hard
// limit when that is lower; children started afterwards (the service)
// inherit it. The soft limit now in effect.
rlim_t RaiseDescriptorLimit(rlim_t want) {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
  if (lim.rlim_cur < want) {
    lim.rlim_cur = std::min(want, lim.rlim_max);
    setrlimit(RLIMIT_NOFILE, &lim);
    getrlimit(RLIMIT_NOFILE, &lim);
  }
  return lim.rlim_cur;
}

// Plain TCP connections to the service, one descriptor each (no client
// machinery), closed together when the holder goes.
struct RawConnections {
  std::vector<int> fds;
  RawConnections() = default;
  RawConnections(const RawConnections&) = delete;
  RawConnections& operator=(const RawConnections&) = delete;
  ~RawConnections() { CloseAll(); }
  void CloseAll() {
    for (int fd : fds) ::close(fd);
    fds.clear();
  }
  // Opens one more; false (errno set) when connecting failed.
  bool Open(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      const int e = errno;
      ::close(fd);
      errno = e;
      return false;
    }
    fds.push_back(fd);
    return true;
  }
};

bool SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads an answer's head from `fd` (waiting up to `limit` for each piece):
// its status, 0 when the connection ended or the time passed first.
int ReadStatus(int fd, std::chrono::milliseconds limit) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>(limit.count() % 1000 * 1000);
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string got;
  char buf[4096];
  while (got.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return 0;
    got.append(buf, static_cast<size_t>(n));
  }
  if (got.rfind("HTTP/1.1 ", 0) != 0) return 0;
  return std::atoi(got.c_str() + 9);
}

std::string S3Error(int status, const std::string& reason, const std::string& code) {
  std::string body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>" + code +
                     "</Code><Message>injected</Message></Error>";
  return "HTTP/1.1 " + std::to_string(status) + " " + reason +
         "\r\nContent-Type: application/xml\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

std::string S3Ok(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/xml\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

class FaultTableTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!vexa::testing::PeersAvailable()) return;
    fd_limit_ = RaiseDescriptorLimit(kDescriptorsNeeded);
    std::string endpoint = Env("S3_TEST_ENDPOINT");
    uint16_t s3_port = static_cast<uint16_t>(std::stoi(endpoint.substr(endpoint.rfind(':') + 1)));
    proxy_ = FaultProxy::Start(s3_port).release();
    // Uploads that other tests, or earlier runs, left in the shared bucket
    // would cost key checks that the bounds below do not allow for.
    bucket_ = new testsupport::ScratchBucket("faults");
    standin_ = new standin::testing::StandInServer();
    port_ = vexa::testing::FreePort();
    // The store behind the proxy, a bucket of this run's own, the stand-in
    // above, and short limits for the peers.
    vexa::testing::Env env = vexa::testing::ServiceEnv(port_);
    const std::string hosts = standin_->address();
    const std::string timeout = "1s";
    for (const char* peer : {"CLIENT_API", "API_VIDEO_SERVICE", "AUDIT_SERVICE"}) {
      env.emplace_back(std::string("SERVICES_GRPC_") + peer + "_HOSTS", hosts);
      env.emplace_back(std::string("SERVICES_GRPC_") + peer + "_REQUESTTIMEOUT", timeout);
      env.emplace_back(std::string("SERVICES_GRPC_") + peer + "_CALLTIMEOUT", timeout);
    }
    env.emplace_back("INFRASTRUCTURE_S3_MAIN_HOST", "127.0.0.1:" + std::to_string(proxy_->port()));
    env.emplace_back("APPLICATION_RECORDS_S3_ID", "faults");
    env.emplace_back("APPLICATION_DOWNLOAD_STUFF_MAX_BANNER_SIZE", "1048576");
    env.emplace_back("APPLICATION_DOWNLOAD_STUFF_MAX_PREVIEW_SIZE", "1048576");
    service_ = vexa::testing::ServiceProcess::Start(UPLOAD_SERVICE_BIN, env).release();
    imaging::Genesis();
  }

  static void TearDownTestSuite() {
    delete service_;
    delete bucket_;
    bucket_ = nullptr;
    delete standin_;
    delete proxy_;
    service_ = nullptr;
    standin_ = nullptr;
    proxy_ = nullptr;
  }

  void SetUp() override {
    if (!vexa::testing::PeersAvailable()) GTEST_SKIP() << "no S3 server (S3_TEST_* unset)";
    ASSERT_TRUE(service_->WaitListening(port_)) << service_->Stderr();
    proxy_->Set(FaultProxy::Fault::Pass());
    standin_->standin().Reset();
  }

  static std::optional<Reply> Send(const std::string& method, const std::string& target,
                                   const std::string& body = {}, bool token = true,
                                   std::chrono::milliseconds timeout = 40s) {
    auto c = TestClient::Connect(port_, false, timeout);
    if (!c->ok()) return std::nullopt;
    std::vector<std::pair<std::string, std::string>> fields;
    if (token) fields.emplace_back("Authorization", std::string("Bearer ") + Ids::kToken);
    if (!body.empty()) fields.emplace_back("Content-Type", "application/json");
    fields.emplace_back("Accept-Language", "en-EN");
    return c->Do(method, target, fields, body);
  }

  // The service still answers, and its health check within 1 s.
  static void ExpectAlive() {
    auto start = Clock::now();
    auto r = Send("GET", "/healthCheck", {}, false);
    ASSERT_TRUE(r) << "the service stopped answering\n" << service_->Stderr();
    EXPECT_EQ(r->status, 204);
    EXPECT_LT(Clock::now() - start, Scaled(1s));
  }

  // A multipart form of `files` (field, file name, bytes) and `values`.
  static std::optional<Reply> PostForm(
      const std::string& target, const std::vector<std::array<std::string, 3>>& files,
      const std::vector<std::pair<std::string, std::string>>& values = {},
      const std::string& token = Ids::kToken) {
    std::string body;
    for (const auto& [k, v] : values) {
      body += "--fault\r\nContent-Disposition: form-data; name=\"" + k + "\"\r\n\r\n" + v + "\r\n";
    }
    for (const auto& [field, name, bytes] : files) {
      body += "--fault\r\nContent-Disposition: form-data; name=\"" + field + "\"; filename=\"" +
              name + "\"\r\n\r\n" + bytes + "\r\n";
    }
    body += "--fault--\r\n";
    auto c = TestClient::Connect(port_, false, 60s);
    if (!c->ok()) return std::nullopt;
    return c->Do("POST", target,
                 {{"Authorization", "Bearer " + token},
                  {"Accept-Language", "en-EN"},
                  {"Content-Type", "multipart/form-data; boundary=fault"}},
                 body);
  }

  static inline FaultProxy* proxy_ = nullptr;
  static inline testsupport::ScratchBucket* bucket_ = nullptr;
  static inline standin::testing::StandInServer* standin_ = nullptr;
  static inline vexa::testing::ServiceProcess* service_ = nullptr;
  static inline uint16_t port_ = 0;
  static inline rlim_t fd_limit_ = 0;  // soft descriptor limit of both processes
};

// One created upload: its key and upload ID.
struct Upload {
  std::string key, upload_id;
};

std::optional<Upload> ParseCreated(const Reply& r) {
  if (r.status != 200) return std::nullopt;
  auto v = boost::json::parse(r.body).as_object();
  return Upload{std::string(v.at("key").as_string()), std::string(v.at("uploadId").as_string())};
}

constexpr const char* kCreate = "/v2/uppy/s3/multipart";
constexpr const char* kCreateBody = R"({"filename":"talk.mp4","type":"video/mp4"})";

TEST_F(FaultTableTest, PeerFaultsGetTheirAnswerInBoundedTime) {
  struct Case {
    std::string name;
    std::function<void()> inject;
    std::string method, target, body;
    int status;
    std::string message;  // part of the answer's body
    std::chrono::milliseconds within;
  };
  const std::string ready = "/api/v1/ready";
  auto store = [](FaultProxy::Fault f) { return [f] { proxy_->Set(f); }; };
  std::vector<Case> cases = {
      // Readiness first: a successful probe is cached for 10 s.
      {"store silent: readiness gives up after its 3 s probe limit",
       store(FaultProxy::Fault::Stall()), "GET", ready, "", 504, "s3 connection failed", 6s},
      {"store stopped: readiness", store(FaultProxy::Fault::Down()), "GET", ready, "", 504,
       "s3 connection failed", 3s},
      {"store stopped: create", store(FaultProxy::Fault::Down()), "POST", kCreate, kCreateBody, 500,
       "error creating multipart upload", 10s},
      {"store answers 500",
       store(FaultProxy::Fault::Answer(S3Error(500, "Internal Server Error", "InternalError"))),
       "POST", kCreate, kCreateBody, 500, "error creating multipart upload", 10s},
      {"store answers 503",
       store(FaultProxy::Fault::Answer(S3Error(503, "Service Unavailable", "SlowDown"))), "POST",
       kCreate, kCreateBody, 500, "error creating multipart upload", 10s},
      {"store resets mid-answer", store(FaultProxy::Fault::Cut(40)), "POST", kCreate, kCreateBody,
       500, "error creating multipart upload", 10s},
      {"store stopped: list parts", store(FaultProxy::Fault::Down()), "GET",
       "/v2/uppy/s3/multipart/u1?key=uploaded-1/video.mp4", "", 500, "error getting uploaded parts",
       10s},
      {"store stopped: abort is still answered 200", store(FaultProxy::Fault::Down()), "DELETE",
       "/v2/uppy/s3/multipart/u1?key=uploaded-1/video.mp4", "", 200, "", 10s},
      {"store stopped: part signing needs no store", store(FaultProxy::Fault::Down()), "GET",
       "/v2/uppy/s3/multipart/u1/1?key=uploaded-1/video.mp4", "", 200, "\"expires\":1800", 2s},
  };
  // The catalogue refusing the token with each gRPC code.
  for (int code = 1; code <= 16; ++code) {
    cases.push_back(
        {"catalogue answers code " + std::to_string(code),
         [code] { standin_->Inject(std::string(kVideo) + "GetUserIDByToken", code, "injected"); },
         "POST", "/v2/uppy/sign-s3", R"({"filename":"a.webm","type":"video/webm"})", 401,
         "Unauthorized", 2s});
  }

  // The catalogue answering after its requestTimeOut (1 s): the call ends at
  // its deadline and the token counts as refused.
  cases.push_back({"catalogue slower than its requestTimeOut",
                   [] {
                     standin_->Inject(std::string(kVideo) + "GetUserIDByToken", 0, "",
                                      static_cast<unsigned>(Scaled(5s).count()));
                   },
                   "POST", "/v2/uppy/sign-s3", R"({"filename":"a.webm","type":"video/webm"})", 401,
                   "Unauthorized", 3s});

  const pid_t pid = service_->pid();
  ExpectAlive();
  const size_t fds_before = OpenFds(pid);
  const size_t rss_before = RssKiB(pid);

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    proxy_->Set(FaultProxy::Fault::Pass());
    standin_->standin().Reset();
    c.inject();
    auto start = Clock::now();
    auto r = Send(c.method, c.target, c.body);
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    ASSERT_TRUE(r) << "no answer\n" << service_->Stderr();
    EXPECT_EQ(r->status, c.status) << r->body;
    EXPECT_NE(r->body.find(c.message), std::string::npos) << r->body;
    EXPECT_LE(took, Scaled(c.within));
    proxy_->Set(FaultProxy::Fault::Pass());
    standin_->standin().Reset();
    ExpectAlive();
  }

  // After the faults: a normal create works again, and nothing was left
  // behind (a few descriptors of pooled connections may come and go).
  auto created = Send("POST", kCreate, kCreateBody);
  ASSERT_TRUE(created);
  EXPECT_EQ(created->status, 200) << created->body;
  std::this_thread::sleep_for(500ms);
  EXPECT_LE(OpenFds(pid), fds_before + 8);
  EXPECT_LE(RssKiB(pid), rss_before + 64 * 1024);
}

TEST_F(FaultTableTest, RegistrationFaultsAfterTheStoreCompleted) {
  // A whole upload: create, sign part 1, PUT it to the store (through the
  // proxy), complete. The catalogue or the audit service fail at the end.
  auto upload_part = [](const Upload& u) -> std::string {
    auto signed_part = Send("GET", "/v2/uppy/s3/multipart/" + u.upload_id + "/1?key=" + u.key);
    if (!signed_part || signed_part->status != 200) return {};
    std::string url(boost::json::parse(signed_part->body).at("url").as_string());
    // http://127.0.0.1:<port>/<path>
    std::string rest = url.substr(url.find("//") + 2);
    uint16_t port = static_cast<uint16_t>(std::stoi(rest.substr(rest.find(':') + 1)));
    auto c = TestClient::Connect(port);
    auto put = c->Do("PUT", rest.substr(rest.find('/')), {{"Host", rest.substr(0, rest.find('/'))}},
                     std::string(1024, 'v'));
    if (!put || put->status != 200) return {};
    return std::string(put->header.Get("ETag"));
  };
  struct Case {
    std::string name;
    std::string method;  // stand-in method that fails
    int code;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {"audit service down: the completion still succeeds", kAuditHit, 14, 200, "record_id"},
      // Answering after its requestTimeOut (1 s): the completion goes on at the deadline.
      {"audit service slower than its limit", kAuditHit, -1, 200, "record_id"},
      {"catalogue refuses the registration", std::string(kVideo) + "CreateRecord", 14, 500,
       "error completing multipart upload"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    standin_->standin().Reset();
    auto created = Send("POST", kCreate, kCreateBody);
    ASSERT_TRUE(created);
    auto u = ParseCreated(*created);
    ASSERT_TRUE(u) << created->body;
    std::string etag = upload_part(*u);
    ASSERT_FALSE(etag.empty());
    if (c.code < 0) {
      standin_->Inject(c.method, 0, "", static_cast<unsigned>(Scaled(5s).count()));
    } else {
      standin_->Inject(c.method, c.code, "injected");
    }
    boost::json::object part{{"ETag", etag}, {"PartNumber", 1}};
    boost::json::object body{{"parts", boost::json::array{part}}};
    auto start = Clock::now();
    auto r = Send("POST", "/v2/uppy/s3/multipart/" + u->upload_id + "/complete?key=" + u->key,
                  boost::json::serialize(body));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << r->body;
    EXPECT_NE(r->body.find(c.message), std::string::npos) << r->body;
    EXPECT_LT(Clock::now() - start, Scaled(4s));
    standin_->standin().Reset();
    ExpectAlive();
  }
}

// The store answers 200 with a body that its reader must refuse: each
// request whose reply is read as XML gets such an answer while the other
// requests of the operation (the key checks of a create) reach the real
// store. The service's log tells that the reply went through the reader.
TEST_F(FaultTableTest, MalformedStoreRepliesAreRefusedByTheirReader) {
  struct Case {
    std::string name;
    FaultProxy::Match request;  // the request that gets `reply`
    std::string reply;          // body of a 200 answer
    std::string method, path;   // of the request to the service, after /v2/uppy/s3/multipart
    std::string body;
    std::string message;  // in the answer (500)
    std::string log;      // in the service's log
  };
  const std::string complete_body = R"({"parts":[{"ETag":"e1","PartNumber":1}]})";
  const Case cases[] = {
      {"create: the upload's start cut short", FaultProxy::Method("POST", "?uploads"),
       "<InitiateMultipartUploadResult><Upload", "POST", "", kCreateBody,
       "error creating multipart upload", "CreateMultipartUpload: malformed reply of the store"},
      {"create: the key check's listing cut short", FaultProxy::Method("GET", "?uploads"),
       "<ListMultipartUploadsResult><Upload><Key>", "POST", "", kCreateBody,
       "error creating multipart upload", "ListMultipartUploads: malformed reply of the store"},
      {"list parts: not XML", FaultProxy::Method("GET", "uploadId="), "parts: none", "GET",
       "/{id}?key={key}", "", "error getting uploaded parts",
       "ListParts: malformed reply of the store"},
      {"complete: the result cut short", FaultProxy::Method("POST", "uploadId="),
       "<CompleteMultipartUploadResult><Location>", "POST", "/{id}/complete?key={key}",
       complete_body, "error completing multipart upload",
       "CompleteMultipartUpload: malformed reply of the store"},
      {"complete: an error inside the 200 answer", FaultProxy::Method("POST", "uploadId="),
       "<Error><Code>InternalError</Code><Message>injected</Message></Error>", "POST",
       "/{id}/complete?key={key}", complete_body, "error completing multipart upload",
       "InternalError: injected"},
  };
  auto fill = [](std::string text, const Upload& u) {
    for (const auto& [name, value] : {std::pair{"{id}", u.upload_id}, std::pair{"{key}", u.key}}) {
      text.replace(text.find(name), std::string_view(name).size(), value);
    }
    return text;
  };

  const pid_t pid = service_->pid();
  ExpectAlive();
  const size_t fds_before = OpenFds(pid);
  const size_t rss_before = RssKiB(pid);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    proxy_->Set(FaultProxy::Fault::Pass());
    auto created = Send("POST", kCreate, kCreateBody);
    ASSERT_TRUE(created);
    auto u = ParseCreated(*created);
    ASSERT_TRUE(u) << created->body;
    std::string path = c.path;
    if (path.find("{id}") != std::string::npos) path = fill(path, *u);

    proxy_->Set(FaultProxy::Fault::Answer(S3Ok(c.reply)).Only(c.request));
    const size_t log_before = service_->Stderr().size();
    const size_t store_calls = proxy_->accepted();
    const auto start = Clock::now();
    auto r = Send(c.method, std::string(kCreate) + path, c.body);
    const auto took = Clock::now() - start;
    ASSERT_TRUE(r) << "no answer\n" << service_->Stderr();
    EXPECT_EQ(r->status, 500) << r->body;
    EXPECT_NE(r->body.find(c.message), std::string::npos) << r->body;
    EXPECT_LT(took, Scaled(3s));
    // A few store connections (1 to 3 seen, pooled connections reused), not
    // a retry storm or a thousand key checks.
    EXPECT_LE(proxy_->accepted() - store_calls, 6u);
    EXPECT_TRUE(WaitFor(
        [&] { return service_->Stderr().find(c.log, log_before) != std::string::npos; }, 2s))
        << service_->Stderr().substr(log_before);
    // A completion that failed registers no recording.
    EXPECT_TRUE(standin_->Calls(std::string(kVideo) + "CreateRecord").empty());
    proxy_->Set(FaultProxy::Fault::Pass());
    ExpectAlive();
  }
  std::this_thread::sleep_for(500ms);
  EXPECT_LE(OpenFds(pid), fds_before + 8);
  if (!kSanitized) {
    EXPECT_LE(RssKiB(pid), rss_before + 16 * 1024);
  }
}

TEST_F(FaultTableTest, ClientFaultsLeaveNothingBehind) {
  const pid_t pid = service_->pid();
  ExpectAlive();
  const size_t fds_before = OpenFds(pid);

  const std::string create_head = "POST " + std::string(kCreate) +
                                  " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + Ids::kToken +
                                  "\r\nContent-Type: application/json\r\n";
  struct Case {
    std::string name;
    std::function<void()> inject;
    std::string bytes;
    std::chrono::milliseconds hang_up_after;
    bool store_released = false;  // the service's connection to the store must close
  };
  const Case cases[] = {
      {"hang-up mid-request line", [] {}, "GET /healthCh", 50ms},
      {"hang-up mid-headers", [] {}, "GET /healthCheck HTTP/1.1\r\nHost: x\r\nX-A: b", 50ms},
      {"hang-up mid-body", [] {}, create_head + "Content-Length: 1000\r\n\r\n{\"filename\":", 50ms},
      {"hang-up while the catalogue is slow",
       [] { standin_->Inject(std::string(kVideo) + "GetUserIDByToken", 0, "", 800); },
       create_head + "Content-Length: 2\r\n\r\n{}", 200ms},
      {"hang-up while the store is silent", [] { proxy_->Set(FaultProxy::Fault::Stall()); },
       create_head + "Content-Length: 42\r\n\r\n" + kCreateBody, 500ms, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.inject();
    {
      auto client = TestClient::Connect(port_);
      ASSERT_TRUE(client->ok());
      client->Send(c.bytes);
      std::this_thread::sleep_for(c.hang_up_after);
      // The request did reach the store before the client left.
      if (c.store_released) {
        EXPECT_GT(proxy_->open_sockets(), 0u);
      }
    }  // closed here
    // The service lets go of a silent store's connection once the client is
    // gone: the proxy sees it closed.
    if (c.store_released) {
      auto deadline = Clock::now() + Scaled(3s);
      while (proxy_->open_sockets() > 0 && Clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
      }
      EXPECT_EQ(proxy_->open_sockets(), 0u);
    }
    proxy_->Set(FaultProxy::Fault::Pass());
    standin_->standin().Reset();
    ExpectAlive();
  }

  // Headers a byte at a time are read like any others.
  {
    auto client = TestClient::Connect(port_);
    for (char ch : RequestText("GET", "/healthCheck")) {
      client->Send(std::string(1, ch));
      std::this_thread::sleep_for(2ms);
    }
    auto r = client->Read();
    ASSERT_TRUE(r) << client->error();
    EXPECT_EQ(r->status, 204);
  }

  std::this_thread::sleep_for(1s);
  EXPECT_LE(OpenFds(pid), fds_before + 4);
}

TEST_F(FaultTableTest, ImageRoutesUnderStoreAndCatalogueFaults) {
  using testsupport::StoreList;
  const std::string channel = Ids::kChannel;
  const std::string logo = "/v2/channels/" + channel + "/upload-logo";
  const std::string folder = "channels/" + channel + "/logo/";
  const std::string png = imaging::testing::MakeImage("PNG", 400, 200, "gradient:red-blue", 90);
  auto upload_logo = [&] { return PostForm(logo, {{"file", "a.png", png}}); };
  // A logo in place, then the same replacement once more, measuring how many
  // bytes of requests it sends to the store: the old files' removal and the
  // four uploads (original, 128, 64, 32), the last upload last.
  auto r = upload_logo();
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 201) << r->body;
  proxy_->Set(FaultProxy::Fault::Pass());
  r = upload_logo();
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 201) << r->body;
  const size_t replacement_bytes = proxy_->forwarded();
  ASSERT_EQ(StoreList(folder).size(), 4u);

  const std::string create_logo = std::string(kVideo) + "CreateLogo";
  const std::string unusable = R"({"code":400,"message":"Incorrect file, try another one"})";
  const std::string internal = R"({"code":500,"message":"Internal Server Error"})";
  struct Case {
    std::string name;
    std::function<void()> inject;
    std::function<std::optional<Reply>()> send;
    std::string answer;  // the whole body, without its final newline
    size_t files_left;   // in the logo folder afterwards
    bool recorded;       // the catalogue was asked to record a logo
    bool store_touched;  // any byte of a request reached the store
  };
  const Case cases[] = {
      // The last byte of the "32" upload never arrives: the earlier files stay
      // (no rollback), nothing is recorded.
      {"store fails during the last upload",
       [&] { proxy_->Set(FaultProxy::Fault::Budget(replacement_bytes - 1)); }, upload_logo,
       internal, 3, false, true},
      {"store stopped", [] { proxy_->Set(FaultProxy::Fault::Down()); }, upload_logo, internal, 4,
       false, false},
      {"catalogue refuses the record", [&] { standin_->Inject(create_logo, 13, "injected"); },
       upload_logo, internal, 4, true, true},
      {"a PNG that is not one", [] {},
       [&] {
         return PostForm(logo, {{"file", "a.png", png.substr(0, 16) + std::string(64, 'x')}});
       },
       unusable, 4, false, false},
      {"an ad banner that is an SVG", [] {},
       [&] {
         const std::string svg =
             R"(<svg xmlns="http://www.w3.org/2000/svg" width="64" height="64"/>)";
         return PostForm(
             "/v1/admin/banners", {{"horizontal", "h.svg", svg}, {"vertical", "v.png", png}},
             {{"object_type", "channel"}, {"object_id", channel}, {"user_id", Ids::kBob}},
             Ids::kTokenAdmin);
       },
       unusable, 4, false, false},
  };

  const pid_t pid = service_->pid();
  ExpectAlive();
  const size_t fds_before = OpenFds(pid);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a complete logo.
    proxy_->Set(FaultProxy::Fault::Pass());
    standin_->standin().Reset();
    if (StoreList(folder).size() != 4u) {
      ASSERT_EQ(upload_logo()->status, 201);
    }
    proxy_->Set(FaultProxy::Fault::Pass());
    standin_->standin().Reset();
    c.inject();
    auto start = Clock::now();
    auto answer = c.send();
    ASSERT_TRUE(answer) << "no answer\n" << service_->Stderr();
    EXPECT_LT(Clock::now() - start, Scaled(10s));
    EXPECT_EQ(answer->body, c.answer + "\n");
    EXPECT_EQ(!standin_->Calls(create_logo).empty(), c.recorded);
    EXPECT_EQ(proxy_->forwarded() > 0, c.store_touched);
    proxy_->Set(FaultProxy::Fault::Pass());
    const auto left = StoreList(folder);
    EXPECT_EQ(left.size(), c.files_left);
    if (c.files_left == 3) {
      for (const auto& [key, size] : left) EXPECT_EQ(key.find("/32."), std::string::npos) << key;
    }
    ExpectAlive();
  }
  std::this_thread::sleep_for(500ms);
  EXPECT_LE(OpenFds(pid), fds_before + 8);
}

// Requests that all wait on a silent store at once: each holds a worker
// (the pool adds one per blocked request, and no more), and once the store
// is back every request is answered. Each asks for the parts of one real
// upload, a request the store must answer (signing a single PUT no longer
// asks the store anything).
TEST_F(FaultTableTest, ManyRequestsWaitingOnASilentStore) {
  constexpr size_t kRequests = 100;
  auto created = Send("POST", kCreate, kCreateBody);
  ASSERT_TRUE(created);
  auto upload = ParseCreated(*created);
  ASSERT_TRUE(upload) << created->body;
  const std::string parts = std::string(kCreate) + "/" + upload->upload_id + "?key=" + upload->key;
  const std::string request = "GET " + parts + " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                              std::string(Ids::kToken) + "\r\n\r\n";
  const pid_t pid = service_->pid();
  ExpectAlive();
  const size_t fds_before = OpenFds(pid);
  const size_t threads_before = Threads(pid);
  proxy_->Set(FaultProxy::Fault::Stall());
  {
    RawConnections clients;
    for (size_t i = 0; i < kRequests; ++i) {
      ASSERT_TRUE(clients.Open(port_)) << "connection " << i << ": " << std::strerror(errno);
      ASSERT_TRUE(SendAll(clients.fds.back(), request));
    }
    // Every request reaches the store and waits there.
    EXPECT_TRUE(WaitFor([&] { return proxy_->open_sockets() >= kRequests; }, Scaled(10s)))
        << proxy_->open_sockets() << " requests at the store";
    size_t most = 0;
    const auto watch_until = Clock::now() + 500ms;
    while (Clock::now() < watch_until) {
      most = std::max(most, Threads(pid));
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_LE(most, threads_before + kRequests + 8) << threads_before << " threads before";
    // The store comes back: the waiting requests' connections are reset and
    // their retries are answered.
    const auto start = Clock::now();
    proxy_->Set(FaultProxy::Fault::Pass());
    size_t answered = 0;
    for (int fd : clients.fds) {
      const int status = ReadStatus(fd, Scaled(20s));
      EXPECT_EQ(status, 200);
      answered += status == 200 ? 1 : 0;
    }
    EXPECT_EQ(answered, kRequests);
    EXPECT_LT(Clock::now() - start, Scaled(20s));
  }
  // The store clients keep up to 64 idle transfer handles each, with their
  // connection and the wake-up pair of the handle's event loop.
  constexpr size_t kStorePools = 2 * 64 * 3;
  EXPECT_TRUE(WaitFor([&] { return OpenFds(pid) <= fds_before + kStorePools + 8; }, Scaled(10s)))
      << OpenFds(pid) << " descriptors, " << fds_before << " before";
  ExpectAlive();
  Send("DELETE", std::string(kCreate) + "/" + upload->upload_id + "?key=" + upload->key, "");
}

// Many clients at once, each holding a connection without finishing a
// request: the service keeps answering others at once, and lets go of every
// descriptor once they leave. Memory: the I/O threads' allocator arenas keep
// part of what the connections took (measured: about 33 MiB after 10,000,
// with under 3 MiB of it in use), so the bound after the first round is
// loose; a second round must not add to it (nothing is kept per connection).
TEST_F(FaultTableTest, TenThousandIdleConnections) {
  if (fd_limit_ < kDescriptorsNeeded) {
    GTEST_SKIP() << "the descriptor limit (" << fd_limit_ << ", hard limit reached) is below the "
                 << kDescriptorsNeeded << " that " << kIdleConnections
                 << " connections need on each side";
  }
  const pid_t pid = service_->pid();
  ExpectAlive();
  const size_t fds_before = OpenFds(pid);
  const size_t rss_before = RssKiB(pid);
  size_t rss_held = 0;
  auto round = [&] {
    {
      RawConnections idle;
      for (size_t i = 0; i < kIdleConnections; ++i) {
        ASSERT_TRUE(idle.Open(port_)) << "connection " << i << ": " << std::strerror(errno);
      }
      // The service has accepted them all (they are not waiting in the
      // kernel's backlog).
      EXPECT_TRUE(
          WaitFor([&] { return OpenFds(pid) >= fds_before + kIdleConnections - 8; }, Scaled(10s)))
          << OpenFds(pid) << " descriptors, " << fds_before << " before";
      ExpectAlive();
      rss_held = std::max(rss_held, RssKiB(pid));
      // A request that needs both peers, on descriptors numbered past 10,000.
      const auto start = Clock::now();
      auto created = Send("POST", kCreate, kCreateBody);
      ASSERT_TRUE(created) << service_->Stderr();
      EXPECT_EQ(created->status, 200) << created->body;
      EXPECT_LT(Clock::now() - start, Scaled(3s));
    }  // all closed here
    EXPECT_TRUE(WaitFor([&] { return OpenFds(pid) <= fds_before + 8; }, Scaled(10s)))
        << OpenFds(pid) << " descriptors, " << fds_before << " before";
    std::this_thread::sleep_for(2s);  // the allocator's trim runs once a second
  };
  round();
  const size_t rss_first = RssKiB(pid);
  if (!kSanitized) {
    // An idle connection holds no receive buffer: about 1.5 KB each
    // resident while held, of which the accepting thread's arena keeps most
    // after they close (for the next ones). With a receive buffer taken up
    // front it was 6.5 KB each held (+62 MiB) and 32 MiB kept.
    EXPECT_LE(rss_held, rss_before + kIdleHeldKiB)
        << "resident while 10,000 connections were held: " << rss_held << " KiB, " << rss_before
        << " before";
    EXPECT_LE(rss_first, rss_before + kIdleRetainedKiB)
        << "resident after they closed: " << rss_first << " KiB, " << rss_before << " before";
  }
  // A leak per connection grows memory by the same amount every round. The
  // allocator may also take a fresh arena for an I/O thread in some round,
  // a one-time step: of two further rounds, at least one adds (almost)
  // nothing unless connections leak.
  round();
  const size_t rss_second = RssKiB(pid);
  round();
  const size_t rss_third = RssKiB(pid);
  if (!kSanitized) {
    const auto grown = [](size_t from, size_t to) { return to > from ? to - from : 0; };
    EXPECT_LE(std::min(grown(rss_first, rss_second), grown(rss_second, rss_third)), 8 * 1024u)
        << "grew in every round of connections: " << rss_first << ", " << rss_second << ", "
        << rss_third << " KiB";
  }
  ExpectAlive();
}

// Request bodies trickling in on many connections: the bodies are read by
// the I/O threads, so no worker waits for them and other requests are
// answered at once; each slow request is answered once its body is complete,
// and one whose client hangs up mid-body leaves nothing behind.
TEST_F(FaultTableTest, AThousandSlowBodies) {
  if (fd_limit_ < kDescriptorsNeeded) {
    GTEST_SKIP() << "the descriptor limit (" << fd_limit_ << ", hard limit reached) is below the "
                 << kDescriptorsNeeded << " that the connection rows need";
  }
  const std::string body = R"({"filename":"a.webm","type":"video/webm"})";
  // Without a token: the answer (401) needs no peer, so the row measures
  // the transport alone (the peers' faults have rows of their own above).
  const std::string head =
      "POST /v2/uppy/sign-s3 HTTP/1.1\r\nHost: x\r\n"
      "Content-Type: application/json\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n";
  constexpr size_t kFirst = 8;   // body bytes sent with the head
  constexpr size_t kRounds = 3;  // then a byte to each connection per round
  const pid_t pid = service_->pid();
  ExpectAlive();
  const size_t fds_before = OpenFds(pid);
  const size_t rss_before = RssKiB(pid);
  const size_t threads_before = Threads(pid);
  {
    RawConnections slow;
    for (size_t i = 0; i < kSlowBodies; ++i) {
      ASSERT_TRUE(slow.Open(port_)) << "connection " << i << ": " << std::strerror(errno);
      ASSERT_TRUE(SendAll(slow.fds.back(), head + body.substr(0, kFirst)));
    }
    for (size_t round = 0; round < kRounds; ++round) {
      for (int fd : slow.fds) ASSERT_TRUE(SendAll(fd, body.substr(kFirst + round, 1)));
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(WaitFor([&] { return OpenFds(pid) >= fds_before + kSlowBodies - 8; }, Scaled(10s)))
        << OpenFds(pid) << " descriptors, " << fds_before << " before";
    // No worker waits for a body: the thread count stays where it was.
    EXPECT_LE(Threads(pid), threads_before + 4);
    ExpectAlive();
    const auto start = Clock::now();
    auto signed_url = Send("POST", "/v2/uppy/sign-s3", body);
    ASSERT_TRUE(signed_url);
    EXPECT_EQ(signed_url->status, 200) << signed_url->body;
    EXPECT_LT(Clock::now() - start, Scaled(2s));

    // Every other client sends the rest of its body and is answered; the
    // others hang up mid-body.
    const std::string rest = body.substr(kFirst + kRounds);
    for (size_t i = 0; i < slow.fds.size(); i += 2) ASSERT_TRUE(SendAll(slow.fds[i], rest));
    for (size_t i = 1; i < slow.fds.size(); i += 2) {
      ::close(std::exchange(slow.fds[i], -1));
    }
    size_t answered = 0;
    for (size_t i = 0; i < slow.fds.size(); i += 2) {
      const int status = ReadStatus(slow.fds[i], Scaled(10s));
      EXPECT_EQ(status, 401) << "client " << i;
      answered += status == 401 ? 1 : 0;
    }
    EXPECT_EQ(answered, kSlowBodies / 2);
    std::erase(slow.fds, -1);
  }  // the answered ones close here
  EXPECT_TRUE(WaitFor([&] { return OpenFds(pid) <= fds_before + 8; }, Scaled(10s)))
      << OpenFds(pid) << " descriptors, " << fds_before << " before";
  if (!kSanitized) {
    EXPECT_TRUE(WaitFor([&] { return RssKiB(pid) <= rss_before + kRetainedKiB; }, 5s))
        << RssKiB(pid) << " KiB resident, " << rss_before << " before";
  }
  ExpectAlive();
}

}  // namespace
