// The client, the start-up checks and the readiness probe against a loopback
// server that misbehaves on purpose: refusals, 500s, malformed XML, replies
// cut short, silence. The behaviour of a real store is covered by the tests
// in test/integration.
#include "internal/api/repositories/s3/client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <functional>
#include <mutex>
#include <thread>

#include "internal/api/repositories/s3/health.h"
#include "internal/api/repositories/s3/init.h"

namespace repositories::s3 {
namespace {

using namespace std::chrono_literals;

// A loopback HTTP/1.1 server; each connection runs on its own thread and may
// carry several requests. `handler` answers one request by writing to the socket
// and returns false to close the connection.
class FakeStore {
 public:
  using Handler = std::function<bool(int fd, const std::string& request, int index)>;

  explicit FakeStore(Handler handler) : handler_(std::move(handler)) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(listener_, 64);
    socklen_t len = sizeof addr;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { Accept(); });
  }
  ~FakeStore() {
    stopping_ = true;
    shutdown(listener_, SHUT_RDWR);
    close(listener_);
    acceptor_.join();
    std::lock_guard lock(mu_);
    for (auto& t : connections_) t.join();
  }

  std::string endpoint() const { return "127.0.0.1:" + std::to_string(port_); }
  int requests() const { return requests_; }
  int connections() const { return connections_count_; }
  bool stopping() const { return stopping_; }

  static void Answer(int fd, int status, std::string_view body,
                     std::string_view extra_headers = "") {
    std::string out = "HTTP/1.1 " + std::to_string(status) +
                      " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
                      std::string(extra_headers) + "\r\n" + std::string(body);
    (void)!write(fd, out.data(), out.size());
  }

 private:
  void Accept() {
    while (!stopping_) {
      int fd = accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      ++connections_count_;
      std::lock_guard lock(mu_);
      connections_.emplace_back([this, fd] { Serve(fd); });
    }
  }
  void Serve(int fd) {
    std::string buf;
    while (!stopping_) {
      size_t end;
      while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        if (!ReadMore(fd, buf)) return Close(fd);
      }
      size_t length = 0;
      if (size_t cl = Lower(buf.substr(0, end)).find("content-length:"); cl != std::string::npos) {
        length = std::stoul(buf.substr(cl + 15));
      }
      while (buf.size() < end + 4 + length) {
        if (!ReadMore(fd, buf)) return Close(fd);
      }
      std::string request = buf.substr(0, end + 4 + length);
      buf.erase(0, end + 4 + length);
      int index = requests_++;
      if (!handler_(fd, request, index)) return Close(fd);
    }
    Close(fd);
  }
  bool ReadMore(int fd, std::string& buf) {
    pollfd p{fd, POLLIN, 0};
    while (!stopping_) {
      if (poll(&p, 1, 50) > 0) {
        char tmp[65536];
        ssize_t n = read(fd, tmp, sizeof tmp);
        if (n <= 0) return false;
        buf.append(tmp, static_cast<size_t>(n));
        return true;
      }
    }
    return false;
  }
  static void Close(int fd) { close(fd); }
  static std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }

  Handler handler_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> requests_{0}, connections_count_{0};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> connections_;
};

// A loopback port with nothing listening.
int ClosedPort() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  close(s);
  return ntohs(addr.sin_port);
}

std::shared_ptr<Client> ClientFor(const std::string& endpoint, int retries = 2) {
  ClientOptions o;
  o.endpoint = endpoint;
  o.region = "dc1";
  o.credentials = {"test:tester", "testing", ""};
  o.addressing = Addressing::kPath;
  o.retry.max_retries = retries;
  o.retry.base_delay = 1ms;
  o.retry.max_delay = 5ms;
  auto c = Client::New(o);
  EXPECT_TRUE(c.has_value());
  return *c;
}

const std::string kInternalError =
    "<?xml version='1.0' encoding='UTF-8'?>\n<Error><Code>InternalError</Code>"
    "<Message>We encountered an internal error. Please try again.</Message></Error>";
const std::string kAccessDenied =
    "<Error><Code>AccessDenied</Code><Message>Access Denied.</Message></Error>";

TEST(ClientFaults, AnswersBecomeErrorValues) {
  auto bg = pkg::Context::Background();
  struct Case {
    std::string name;
    FakeStore::Handler handler;
    // The operation under test: returns the error text, or "" on success.
    std::function<std::string(const Client&)> op;
    std::string want_text;  // prefix of the error text
    int want_requests;
  };
  auto list = [&](const Client& c) {
    auto r = c.ListObjectsV2(bg, "b", "p/", "");
    return r ? std::string() : r.error().error.Text();
  };
  std::vector<Case> cases = {
      {"500 is retried, then reported",
       [&](int fd, const std::string&, int) {
         FakeStore::Answer(fd, 500, kInternalError);
         return true;
       },
       list, "InternalError: We encountered an internal error. Please try again.", 3},
      {"503 without a body",
       [](int fd, const std::string&, int) {
         FakeStore::Answer(fd, 503, "");
         return true;
       },
       list, "ServiceUnavailable: the store answered status 503", 3},
      {"403 is not retried",
       [&](int fd, const std::string&, int) {
         FakeStore::Answer(fd, 403, kAccessDenied);
         return true;
       },
       list, "AccessDenied: Access Denied.", 1},
      {"malformed XML in a 200",
       [](int fd, const std::string&, int) {
         FakeStore::Answer(fd, 200, "<ListBucketResult><Contents><Key>a</Ke");
         return true;
       },
       list, "ListObjectsV2: malformed reply of the store: ", 1},
      {"an unexpected document",
       [](int fd, const std::string&, int) {
         FakeStore::Answer(fd, 200, "<html>hi</html>");
         return true;
       },
       list, "ListObjectsV2: malformed reply of the store: no <ListBucketResult> element", 1},
      {"a bad number",
       [](int fd, const std::string&, int) {
         FakeStore::Answer(fd, 200,
                           "<ListBucketResult><Contents><Key>a</Key><Size>x</Size></Contents>"
                           "</ListBucketResult>");
         return true;
       },
       list, "ListObjectsV2: malformed reply of the store: bad <Size>", 1},
      {"a malformed error document keeps the status's code",
       [](int fd, const std::string&, int) {
         FakeStore::Answer(fd, 404, "<Error><Code>NoSu");
         return true;
       },
       [&](const Client& c) {
         auto r = c.GetObject(bg, "b", "k");
         return r ? std::string() : r.error().error.Text();
       },
       "NoSuchKey: The specified key does not exist.", 1},
      {"connection closed mid-reply is retried",
       [](int fd, const std::string&, int) {
         std::string partial = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n<ListBucketResult>";
         (void)!write(fd, partial.data(), partial.size());
         return false;
       },
       list, "GET \"http://127.0.0.1:", 3},
      {"connection closed before any reply", [](int, const std::string&, int) { return false; },
       list, "GET \"http://127.0.0.1:", 3},
      {"an error inside a 200 completion",
       [&](int fd, const std::string&, int) {
         FakeStore::Answer(fd, 200, kInternalError);
         return true;
       },
       [&](const Client& c) {
         auto r = c.CompleteMultipartUpload(bg, "b", "k", "u", {{.etag = "e", .part_number = 1}});
         return r ? std::string() : r.error().error.Text();
       },
       "InternalError: We encountered", 1},
      {"a truncated listing that does not move on",
       [](int fd, const std::string&, int) {
         FakeStore::Answer(fd, 200,
                           "<ListBucketResult><IsTruncated>true</IsTruncated></ListBucketResult>");
         return true;
       },
       [&](const Client& c) {
         auto r = c.ListAllObjects(bg, "b", "p/");
         return r ? std::string() : r.error().error.Text();
       },
       "ListObjectsV2: malformed reply of the store: truncated page without a new continuation "
       "token",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeStore store(c.handler);
    auto client = ClientFor(store.endpoint());
    std::string text = c.op(*client);
    EXPECT_TRUE(text.starts_with(c.want_text)) << text;
    EXPECT_EQ(store.requests(), c.want_requests);
  }
}

TEST(ClientFaults, UnreachableStore) {
  const std::string endpoint = "127.0.0.1:" + std::to_string(ClosedPort());
  auto client = ClientFor(endpoint);
  auto r = client->HeadBucket(pkg::Context::Background(), "b");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().status, 0);
  EXPECT_TRUE(r.error().code.empty());
  EXPECT_TRUE(r.error().error.Text().starts_with("HEAD \"http://" + endpoint + "/b\": "))
      << r.error().error.Text();
  EXPECT_NE(r.error().error.Text().find("onnect"), std::string::npos) << r.error().error.Text();
}

TEST(ClientFaults, SilentStoreEndsWithTheContext) {
  FakeStore store([&](int, const std::string&, int) {
    while (!store.stopping()) std::this_thread::sleep_for(10ms);
    return false;
  });
  auto client = ClientFor(store.endpoint());

  auto limited = pkg::Context::Background().WithTimeout(300ms);
  auto start = std::chrono::steady_clock::now();
  auto r = client->GetBucketLocation(limited, "b");
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().error.Text().ends_with(": context deadline exceeded"));
  EXPECT_GE(took, 290ms);
  EXPECT_LT(took, 1500ms);

  auto [ctx, cancel] = pkg::Context::Background().WithCancel();
  std::thread t([cancel = cancel] {
    std::this_thread::sleep_for(200ms);
    cancel();
  });
  start = std::chrono::steady_clock::now();
  r = client->GetBucketLocation(ctx, "b");
  took = std::chrono::steady_clock::now() - start;
  t.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().error.Text().ends_with(": context canceled"));
  // Woken at once: waiting for the next one-second poll would take over 1.2 s.
  EXPECT_LT(took, 900ms);
}

TEST(ClientFaults, RetryLimitOfTheSecondClient) {
  FakeStore store([&](int fd, const std::string&, int) {
    FakeStore::Answer(fd, 500, kInternalError);
    return true;
  });
  pkg::config::S3 s3{.Host = store.endpoint(), .BucketName = "b"};
  auto client = Client::New(S3ClientV2Options(true, s3));
  ASSERT_TRUE(client.has_value());
  EXPECT_EQ((*client)->options().retry.max_retries, 3);
  EXPECT_FALSE((*client)->AbortMultipartUpload(pkg::Context::Background(), "b", "k", "u"));
  EXPECT_EQ(store.requests(), 4);  // one attempt and three retries
}

TEST(ClientFaults, ConnectionsAreReused) {
  FakeStore store([](int fd, const std::string&, int) {
    FakeStore::Answer(fd, 200, "<LocationConstraint>dc1</LocationConstraint>");
    return true;
  });
  auto client = ClientFor(store.endpoint());
  for (int i = 0; i < 5; ++i) {
    auto r = client->GetBucketLocation(pkg::Context::Background(), "b");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, "dc1");
  }
  EXPECT_EQ(store.requests(), 5);
  EXPECT_EQ(store.connections(), 1);
}

TEST(ClientFaults, RequestShape) {
  // What reaches the wire: method, path, signed headers, metadata, content type.
  std::string seen;
  FakeStore store([&](int fd, const std::string& request, int) {
    seen = request;
    FakeStore::Answer(fd, 200,
                      "<InitiateMultipartUploadResult><UploadId>up-1</UploadId>"
                      "</InitiateMultipartUploadResult>");
    return true;
  });
  auto client = ClientFor(store.endpoint());
  auto id = client->CreateMultipartUpload(pkg::Context::Background(), "b", "dir/a b.mp4",
                                          "video/mp4", {{"Name", "Clip.MP4"}});
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(*id, "up-1");
  EXPECT_TRUE(seen.starts_with("POST /b/dir/a%20b.mp4?uploads= HTTP/1.1\r\n")) << seen;
  EXPECT_NE(seen.find("\r\ncontent-type: video/mp4\r\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("\r\nx-amz-meta-name: Clip.MP4\r\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("SignedHeaders=content-type;host;x-amz-content-sha256;x-amz-date;"
                      "x-amz-meta-name,"),
            std::string::npos)
      << seen;

  // Keys and buckets that would address something else are refused locally.
  EXPECT_FALSE(client->DeleteObject(pkg::Context::Background(), "b", ""));
  EXPECT_FALSE(
      client->CreateMultipartUpload(pkg::Context::Background(), "b", "k", "", {{"bad name", "v"}}));
}

TEST(ClientFaults, MalformedEndpoints) {
  for (std::string ep : {"", "http://host", "host/path", "host:", "host:0", "host:70000", "::1",
                         "[::1", "ho st", "user@host"}) {
    ClientOptions o;
    o.endpoint = ep;
    auto c = Client::New(o);
    ASSERT_FALSE(c.has_value()) << ep;
    EXPECT_TRUE(c.error().Text().starts_with("invalid endpoint \"" + ep + "\": "));
  }
  for (std::string ep : {"localhost", "127.0.0.1:9000", "[::1]:9000", "s3.amazonaws.com"}) {
    ClientOptions o;
    o.endpoint = ep;
    EXPECT_TRUE(Client::New(o).has_value()) << ep;
  }
}

// A TLS server with a self-signed certificate (openssl s_server), answering
// every GET with a status page.
class TlsServer {
 public:
  TlsServer() {
    char dir[] = "/tmp/s3-tls-XXXXXX";
    dir_ = mkdtemp(dir);
    std::string gen =
        "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost "
        "-keyout " +
        dir_ + "/key.pem -out " + dir_ + "/cert.pem >/dev/null 2>&1";
    if (std::system(gen.c_str()) != 0) return;
    port_ = ClosedPort();
    pid_ = fork();
    if (pid_ == 0) {
      std::string port = std::to_string(port_), cert = dir_ + "/cert.pem", key = dir_ + "/key.pem";
      freopen("/dev/null", "w", stdout);
      freopen("/dev/null", "w", stderr);
      execlp("openssl", "openssl", "s_server", "-quiet", "-www", "-accept",
             ("127.0.0.1:" + port).c_str(), "-cert", cert.c_str(), "-key", key.c_str(), nullptr);
      _exit(127);
    }
    for (int i = 0; i < 100 && !Listening(); ++i) std::this_thread::sleep_for(20ms);
  }
  ~TlsServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    std::system(("rm -rf " + dir_).c_str());
  }
  bool ok() const { return pid_ > 0 && Listening(); }
  std::string endpoint() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  bool Listening() const {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool up = connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(s);
    return up;
  }
  std::string dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

TEST(ClientTls, CertificateVerificationSwitch) {
  TlsServer server;
  if (!server.ok()) GTEST_SKIP() << "openssl s_server is not available";
  auto make = [&](bool skip_verify) {
    ClientOptions o;
    o.endpoint = server.endpoint();
    o.use_ssl = true;
    o.insecure_skip_verify = skip_verify;
    o.region = "dc1";
    o.retry.max_retries = 0;
    return *Client::New(o);
  };
  // Verified: the self-signed certificate is refused before any request.
  auto refused = make(false)->GetBucketLocation(pkg::Context::Background(), "b");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().error.Text().starts_with("GET \"https://" + server.endpoint()))
      << refused.error().error.Text();
  EXPECT_NE(refused.error().error.Text().find("certificate"), std::string::npos)
      << refused.error().error.Text();
  // Not verified: the TLS session is set up and the (non-S3) answer is read.
  auto answered = make(true)->GetBucketLocation(pkg::Context::Background(), "b");
  ASSERT_FALSE(answered.has_value());
  EXPECT_TRUE(answered.error().error.Text().starts_with("GetBucketLocation: malformed reply"))
      << answered.error().error.Text();
}

TEST(Addressing, AutomaticChoice) {
  struct Case {
    std::string endpoint;
    Addressing addressing;
    std::string bucket;
    bool ssl;
    std::string want_base;
  } cases[] = {
      {"s3.amazonaws.com", Addressing::kAuto, "my-bucket", true,
       "https://my-bucket.s3.amazonaws.com"},
      {"s3.eu-west-1.amazonaws.com", Addressing::kAuto, "b1-x", true,
       "https://b1-x.s3.eu-west-1.amazonaws.com"},
      {"s3.amazonaws.com", Addressing::kAuto, "dotted.bucket", true, "https://s3.amazonaws.com"},
      {"s3.amazonaws.com", Addressing::kAuto, "Upper", true, "https://s3.amazonaws.com"},
      {"storage.example.com", Addressing::kAuto, "bucket", true, "https://storage.example.com"},
      {"storage.example.com:443", Addressing::kVirtualHost, "bucket", true,
       "https://bucket.storage.example.com"},
      {"127.0.0.1:9000", Addressing::kVirtualHost, "bucket", false, "http://127.0.0.1:9000"},
      {"s3.amazonaws.com", Addressing::kPath, "bucket", false, "http://s3.amazonaws.com"},
  };
  for (const auto& c : cases) {
    ClientOptions o;
    o.endpoint = c.endpoint;
    o.addressing = c.addressing;
    o.use_ssl = c.ssl;
    auto client = Client::New(o);
    ASSERT_TRUE(client.has_value());
    EXPECT_EQ((*client)->TargetFor(c.bucket, "k").base, c.want_base)
        << c.endpoint << " " << c.bucket;
  }
}

TEST(InitS3Client, SecondClientFailures) {
  // The first HEAD succeeds; the second client's HEAD gets `second`.
  struct Case {
    int status;
    std::string body;
    std::string want;
  } cases[] = {
      {403, "", "error getting bucket b: error: AccessDenied: Access Denied. "},
      {404, "", "bucket b does not exists"},
  };
  for (const auto& c : cases) {
    FakeStore store([&](int fd, const std::string&, int index) {
      if (index == 0) {
        FakeStore::Answer(fd, 200, "");
      } else {
        FakeStore::Answer(fd, c.status, c.body);
      }
      return true;
    });
    pkg::config::S3 s3{
        .Host = store.endpoint(), .AccessKey = "a", .SecretKey = "s", .BucketName = "b"};
    auto r = InitS3Client(true, s3);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), c.want);
  }
}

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
  EXPECT_EQ(none->Check().error().Text(), kComponentNotInitialized);

  // Up on AccessDenied; answers slowly, so that checks overlap.
  std::string probed;
  FakeStore store([&](int fd, const std::string& request, int) {
    probed = request.substr(0, request.find(" HTTP/1.1"));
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
  for (auto& t : checks) t.join();
  EXPECT_EQ(passed.load(), 8);
  EXPECT_EQ(store.requests(), 1);  // one probe served all overlapping checks
  EXPECT_TRUE(probed.starts_with("GET /probe-health-")) << probed;
  EXPECT_TRUE(probed.ends_with("?location=")) << probed;
  // Cached: no further request within 10 s.
  EXPECT_TRUE(up->Check().has_value());
  EXPECT_EQ(store.requests(), 1);
}

TEST(Readiness, OtherErrorsAndSlowStoresAreDown) {
  FakeStore refusing([](int fd, const std::string&, int) {
    FakeStore::Answer(fd, 400, "<Error><Code>AuthorizationHeaderMalformed</Code></Error>");
    return true;
  });
  auto bad = NewS3HealthCheckService(ClientFor(refusing.endpoint()), "FAIL", pkg::logger::Logger());
  EXPECT_FALSE(bad->Check().has_value());
  EXPECT_FALSE(bad->Check().has_value());
  EXPECT_EQ(refusing.requests(), 2);  // failures are not cached

  FakeStore silent([&](int, const std::string&, int) {
    while (!silent.stopping()) std::this_thread::sleep_for(10ms);
    return false;
  });
  auto slow = NewS3HealthCheckService(ClientFor(silent.endpoint()), "FAIL", pkg::logger::Logger());
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(slow->Check().has_value());
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 2900ms);  // the probe's 3 s limit
  EXPECT_LT(took, 5s);
}

}  // namespace
}  // namespace repositories::s3
