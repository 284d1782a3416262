/*
 * Tests the profiling server over real loopback connections. The Listener fixture runs Serve on a
 * thread of its own at a free port, its tests talk to it through Call or a raw socket, and tearing
 * down checks that Stop ends serving with the expected error. The StartProfiling tests instead run
 * the detached start-up task and watch its log lines and its port. Several tests depend on timing,
 * so their waits are matched to the profile lengths they ask for.
 */
#include "pkg/pprof/pprof.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "pkg/logger/testing/captured_log.h"
#include "test/support/process.h"

namespace pkg::pprof {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using pkg::logger::testing::CaptureConfig;
using pkg::logger::testing::CapturedLog;

struct Answer {
  int status = 0;
  std::string body;
  std::string content_type;
  std::string location;
};

// Opens a new connection for each call and throws when connecting or reading fails, which the last
// test relies on to retry. Redirects are not followed.
Answer Call(uint16_t port, http::verb method, std::string target, std::string body = "") {
  asio::io_context io;
  tcp::socket s(io);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  http::request<http::string_body> req(method, target, 11);
  req.set(http::field::host, "localhost");
  req.body() = std::move(body);
  req.prepare_payload();
  http::write(s, req);
  boost::beast::flat_buffer buf;
  http::response_parser<http::string_body> parser;
  // Raises the parser's default limit so that a large profile still fits; 64 << 20 is 64 MiB.
  parser.body_limit(64 << 20);
  http::read(s, buf, parser);
  auto res = parser.release();
  return {static_cast<int>(res.result_int()), res.body(),
          std::string(res[http::field::content_type]), std::string(res[http::field::location])};
}

class Listener : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the system choose, so tests that run side by side do not collide.
    auto s = Server::Listen(0);
    ASSERT_TRUE(s) << s.error().Text();
    server_ = std::move(*s);
    port_ = server_->port();
    thread_ = std::thread([this] { result_ = server_->Serve(); });
  }
  // The order matters: Stop makes Serve return, and only after the join may result_ be read, as
  // the serving thread writes it. Serve has no successful end, so the result must hold an error.
  void TearDown() override {
    server_->Stop();
    thread_.join();
    ASSERT_FALSE(result_);
    EXPECT_EQ(result_.error().Text(), "pprof server closed");
  }

  std::unique_ptr<Server> server_;
  uint16_t port_ = 0;
  std::thread thread_;
  Status result_;
};

TEST_F(Listener, Endpoints) {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  cmdline.pop_back();  // the trailing NUL

  struct Case {
    std::string target;
    int status;
    std::string body_has;  // empty: body not checked
    std::string exact_body = "";
  };
  // The index appears twice to look for two phrases, and symbol without a query must give just its
  // first line.
  const Case cases[] = {
      {"/debug/pprof/", 200, "profile?seconds=30"},
      {"/debug/pprof/", 200, "trace: not available"},
      {"/debug/pprof/cmdline", 200, "", cmdline},
      {"/debug/pprof/symbol", 200, "", "num_symbols: 1\n"},
      {"/debug/pprof/trace", 501, "facility of the Go runtime"},
      {"/debug/pprof/heap", 404, "", "Unknown profile\n"},
      {"/elsewhere", 404, "", "404 page not found\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Answer a = Call(port_, http::verb::get, c.target);
    EXPECT_EQ(a.status, c.status);
    if (!c.body_has.empty()) {
      EXPECT_NE(a.body.find(c.body_has), std::string::npos) << a.body;
    }
    if (!c.exact_body.empty()) {
      EXPECT_EQ(a.body, c.exact_body);
    }
  }
  Answer redirect = Call(port_, http::verb::get, "/debug/pprof");
  EXPECT_EQ(redirect.status, 301);
  EXPECT_EQ(redirect.location, "/debug/pprof/");
}

TEST_F(Listener, SymbolLookup) {
  // abort is exported by the C library, so dladdr can name it. The other two words must leave no
  // line: one is not a number and 0x1 lies in no loaded module.
  auto addr = reinterpret_cast<uintptr_t>(&std::abort);
  char hex[32];
  std::snprintf(hex, sizeof hex, "0x%lx", static_cast<unsigned long>(addr));
  Answer a =
      Call(port_, http::verb::post, "/debug/pprof/symbol", std::string(hex) + "+0xnothex+0x1");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "num_symbols: 1\n" + std::string(hex) + " abort\n");
}

TEST_F(Listener, CpuProfileInGperftoolsFormat) {
  Answer a = Call(port_, http::verb::get, "/debug/pprof/profile?seconds=1");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.content_type, "application/octet-stream");
  // Header words: 0, header size 3, version 0, sampling period in
  // microseconds, 0; the trailer is the process's memory map.
  ASSERT_GE(a.body.size(), 5 * sizeof(uintptr_t));
  uintptr_t words[5];
  std::memcpy(words, a.body.data(), sizeof words);
  EXPECT_EQ(words[0], 0u);
  EXPECT_EQ(words[1], 3u);
  EXPECT_EQ(words[2], 0u);
  EXPECT_GT(words[3], 0u);
  EXPECT_EQ(words[4], 0u);
  EXPECT_NE(a.body.find("pkg_pprof_test"), std::string::npos) << "memory map names the binary";
}

// Burns about 250 ms of this thread's CPU time under a name the profile must
// show. The profiler samples CPU time, so counting CPU time rather than wall
// time gives the profile enough samples on a busy machine too; the clock is
// read rarely so that the samples land in this function and not in the
// clock's code. Gives up after `wall_limit` of waiting for the CPU.
[[gnu::noinline]] void SpinForProfile(std::chrono::milliseconds wall_limit) {
  auto cpu_ms = [] {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    // Whole milliseconds: 1 s and 250000000 ns give 1250.
    return ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
  };
  const auto start = cpu_ms();
  const auto until = std::chrono::steady_clock::now() + wall_limit;
  // volatile keeps the compiler from removing the loop, which has no other visible effect.
  volatile uint64_t x = 0;
  // At 100 samples a second, 250 ms of CPU time gives about 25 samples.
  while (cpu_ms() - start < 250 && std::chrono::steady_clock::now() < until) {
    for (int i = 0; i < 1'000'000; ++i) x = x + 1;
  }
}

TEST_F(Listener, ProfileReadsWithPprof) {
  if (std::system("command -v google-pprof >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "google-pprof is not installed (scripts/setup installs it)";
  }
  std::thread spin([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // inside the profile
    // Starts about 100 ms in and ends by about 1800 ms, inside the 2 s profile.
    SpinForProfile(std::chrono::milliseconds(1700));
  });
  Answer a = Call(port_, http::verb::get, "/debug/pprof/profile?seconds=2");
  // Joined before the assertion, which returns from the test on failure; destroying a thread that
  // is still joinable would end the process.
  spin.join();
  ASSERT_EQ(a.status, 200);

  char path[] = "/tmp/pprof-test-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, a.body.data(), a.body.size()), static_cast<ssize_t>(a.body.size()));
  close(fd);
  // The path names this process by number, because /proc/self in the command would mean the tool
  // that reads it.
  std::string cmd =
      "google-pprof --text /proc/" + std::to_string(getpid()) + "/exe " + path + " 2>/dev/null";
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  unlink(path);
  EXPECT_NE(out.find("SpinForProfile"), std::string::npos) << out;
}

TEST_F(Listener, OneProfileAtATimeAndAHangUpEndsIt) {
  // A client that asks for the longest profile and hangs up soon after.
  {
    asio::io_context io;
    tcp::socket s(io);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
    // Asks for the largest int64 value; Handle cuts it to the maximum, so that adding it to the
    // clock does not overflow.
    std::string req =
        "GET /debug/pprof/profile?seconds=9223372036854775807 HTTP/1.1\r\nHost: x\r\n\r\n";
    asio::write(s, asio::buffer(req));
    // Gives the server time to start the first profile, so the next request meets a held lock.
    std::this_thread::sleep_for(200ms);
    Answer busy = Call(port_, http::verb::get, "/debug/pprof/profile?seconds=1");
    EXPECT_EQ(busy.status, 500);
    EXPECT_EQ(busy.body, "Could not enable CPU profiling: cpu profiling already in use\n");
  }
  // The profiler is released within about a second of the hang-up.
  auto deadline = std::chrono::steady_clock::now() + 5s;
  Answer a;
  // Answers are 500 until the server notices the hang-up, and the first 200 shows that the
  // profiler was freed.
  do {
    std::this_thread::sleep_for(100ms);
    a = Call(port_, http::verb::get, "/debug/pprof/profile?seconds=1");
  } while (a.status != 200 && std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(a.status, 200) << a.body;
}

TEST_F(Listener, MalformedRequestsDoNotStopTheListener) {
  {
    asio::io_context io;
    tcp::socket s(io);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
    asio::write(s, asio::buffer(std::string("\x01\x02 garbage\r\n\r\n")));
    char c;
    boost::system::error_code ec;
    // Blocks until the server drops the connection without an answer; a byte of reply would leave
    // ec clear.
    s.read_some(asio::buffer(&c, 1), ec);
    EXPECT_TRUE(ec) << "the connection is closed";
  }
  {
    // One header field of 64 KiB used to end the process.
    asio::io_context io;
    tcp::socket s(io);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
    boost::system::error_code ec;
    // The server may close before it has read everything: a failed write is
    // fine too.
    asio::write(s,
                asio::buffer("GET /debug/pprof/ HTTP/1.1\r\nHost: x\r\nX-Big: " +
                             std::string(65536, 'a') + "\r\n\r\n"),
                ec);
    char c;
    if (!ec) s.read_some(asio::buffer(&c, 1), ec);
    EXPECT_TRUE(ec) << "the connection is closed";
  }
  // 2 MiB is twice the body limit. Call sends all of it before it reads, so the 413 depends on the
  // server draining the rest.
  Answer too_big = Call(port_, http::verb::post, "/debug/pprof/symbol", std::string(2 << 20, '0'));
  EXPECT_EQ(too_big.status, 413);
  EXPECT_EQ(Call(port_, http::verb::get, "/debug/pprof/symbol").status, 200);
}

TEST(StartProfiling, PortInUseIsAWarningAndReturnsAtOnce) {
  asio::io_context io;
  // Held on all IPv4 interfaces, so the server's bind fails too: its IPv6 socket also covers IPv4.
  // That error is not one that makes Listen try IPv4 alone.
  tcp::acceptor taken(io, tcp::endpoint(tcp::v4(), 0));
  uint16_t port = taken.local_endpoint().port();

  CapturedLog log(CaptureConfig("info"));
  auto start = std::chrono::steady_clock::now();
  StartProfiling(config::Pprof{.IsEnabled = true, .Host = "ignored", .Port = port}, log.logger());
  EXPECT_LT(std::chrono::steady_clock::now() - start, testsupport::Scaled(100ms));

  using Lines = std::vector<std::pair<std::string, std::string>>;
  const Lines want = {{"info", "pprof launch at " + std::to_string(port)},
                      {"warn", "pprof start err: listen tcp :" + std::to_string(port) +
                                   ": bind: address already in use"}};
  auto deadline = std::chrono::steady_clock::now() + 5s;
  // The lines come from the detached thread, so the test waits for both before it compares.
  while (log.LevelsAndMessages().size() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(log.LevelsAndMessages(), want);
}

TEST(StartProfiling, ServesOnAllInterfacesWhenEnabledAndNothingWhenDisabled) {
  CapturedLog log(CaptureConfig("info"));
  StartProfiling(config::Pprof{.IsEnabled = false, .Port = 1}, log.logger());

  // Find a free port, then let the task take it.
  uint16_t port;
  {
    asio::io_context io;
    tcp::acceptor probe(io, tcp::endpoint(tcp::v4(), 0));
    // The probe closes at the end of this block, which frees the port for the task.
    port = probe.local_endpoint().port();
  }
  StartProfiling(config::Pprof{.IsEnabled = true, .Port = port}, log.logger());
  auto deadline = std::chrono::steady_clock::now() + 5s;
  Answer a;
  while (std::chrono::steady_clock::now() < deadline) {
    // Until the task listens, connecting is refused and Call throws, so the attempt is repeated
    // until the deadline.
    try {
      a = Call(port, http::verb::get, "/debug/pprof/cmdline");
      break;
    } catch (const std::exception&) {
      std::this_thread::sleep_for(10ms);
    }
  }
  EXPECT_EQ(a.status, 200);
  using Lines = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(log.LevelsAndMessages(), (Lines{{"info", "pprof launch at " + std::to_string(port)}}))
      << "the disabled call logged nothing";
}

}  // namespace
}  // namespace pkg::pprof
