/*
 * Runs a blocking HTTP server for profiling. Serve accepts connections and gives those within the
 * limit to detached threads, where ServeConnection reads requests one after another and Handle
 * picks the answer by path. The connection count and the CPU profile lock belong to the whole
 * process, so several servers would share them. Listen has to succeed before Serve can run; Stop
 * sets a flag and wakes the accepting thread, which closes the acceptor itself. StartProfiling
 * chains these steps and logs how they end.
 */
#include "pkg/pprof/pprof.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gperftools/profiler.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "pkg/core/format.h"
#include "pkg/core/strings.h"

namespace pkg::pprof {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

constexpr int kMaxConnections = 16;
constexpr size_t kMaxBody = 1 << 20;
constexpr int kReadTimeoutSeconds = 30;
constexpr int64_t kDefaultProfileSeconds = 30;
// Keeps the deadline arithmetic in range; far beyond any useful profile.
constexpr int64_t kMaxProfileSeconds = 366 * 24 * 3600;

std::atomic<int> g_connections{0};
std::mutex g_profile_mu;  // one CPU profile at a time

// "Address already in use" -> "address already in use", as the network
// errors of the platform read.
std::string LowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

Response Text(const Request& req, http::status status, std::string body) {
  Response res(status, req.version());
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.body() = std::move(body);
  return res;
}

// Returns the first match as raw text, without percent-decoding: "seconds=5&seconds=9" gives "5".
// A missing name, a name without '=' and an empty value all come back as an empty string, so
// callers cannot tell them apart.
std::string QueryValue(std::string_view target, std::string_view name) {
  size_t q = target.find('?');
  if (q == std::string_view::npos) return {};
  std::string_view query = target.substr(q + 1);
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    size_t eq = pair.find('=');
    if (pair.substr(0, eq) == name) {
      return eq == std::string_view::npos ? std::string() : std::string(pair.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return {};
}

Response Index(const Request& req) {
  Response res(http::status::ok, req.version());
  res.set(http::field::content_type, "text/html; charset=utf-8");
  res.body() = R"(<html>
<head><title>/debug/pprof/</title></head>
<body>
/debug/pprof/<br>
<br>
Endpoints of this C++ process:<br>
<ul>
<li><a href="cmdline">cmdline</a>: the command line of this process, arguments separated by NUL bytes.</li>
<li><a href="profile?seconds=30">profile</a>: a CPU profile over <code>seconds</code> seconds (default 30), sampled by gperftools at 100 Hz.
The answer is a gperftools CPU profile (the legacy binary pprof format with the process's memory map); read it with
<code>pprof &lt;binary&gt; profile</code> or <code>google-pprof</code>. One profile at a time.</li>
<li><a href="symbol">symbol</a>: address-to-function lookup for pprof; POST addresses as <code>0x...+0x...</code>.
Names come from the dynamic symbol tables, so functions the executable does not export are left out; pprof then uses the binary's own symbols.</li>
<li>trace: not available. Execution traces are a facility of the Go runtime; this process has no equivalent and answers 501.</li>
</ul>
Heap, goroutine, thread-creation, block and mutex profiles of the Go runtime have no counterpart here and are not served.
</body>
</html>
)";
  return res;
}

Response Cmdline(const Request& req) {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The kernel ends the last argument with a NUL too; dropping it leaves NULs just between
  // arguments, so "a\0b\0" becomes "a\0b".
  if (!all.empty() && all.back() == '\0') all.pop_back();
  return Text(req, http::status::ok, std::move(all));
}

std::string Demangled(const char* name) {
  int status = 0;
  char* d = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (status != 0 || d == nullptr) return name;
  std::string out(d);
  std::free(d);
  return out;
}

Response Symbol(const Request& req) {
  std::string_view input;
  std::string query;
  if (req.method() == http::verb::post) {
    input = req.body();
  } else {
    size_t q = req.target().find('?');
    if (q != std::string_view::npos) query = std::string(req.target().substr(q + 1));
    input = query;
  }
  std::string out = "num_symbols: 1\n";
  while (!input.empty()) {
    size_t plus = input.find('+');
    std::string_view word = input.substr(0, plus);
    input = plus == std::string_view::npos ? std::string_view() : input.substr(plus + 1);
    while (!word.empty() && (word.back() == '\n' || word.back() == '\r' || word.back() == ' ')) {
      word.remove_suffix(1);
    }
    if (word.size() > 2 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X'))
      word.remove_prefix(2);
    auto parsed = pkg::ParseInt<uint64_t>(word, {.base = 16});
    // One bad word drops only itself: the words after it are still looked up and the answer stays
    // 200.
    if (!parsed) continue;
    const uint64_t addr = *parsed;
    Dl_info info{};
    // dladdr can find the module of an address and still have no symbol for it, in which case
    // dli_sname is null; such addresses are left out of the answer.
    if (dladdr(reinterpret_cast<void*>(addr), &info) == 0 || info.dli_sname == nullptr) continue;
    char hex[17];
    auto end = std::to_chars(hex, hex + sizeof hex, addr, 16).ptr;
    out.append("0x").append(hex, end).append(" ").append(Demangled(info.dli_sname)).append("\n");
  }
  return Text(req, http::status::ok, std::move(out));
}

// True when the peer has closed its side (or the socket failed).
bool PeerGone(int fd, int timeout_ms) {
  pollfd p{fd, POLLRDHUP, 0};
  // Doubles as the profile's sleep, as it returns early when the peer hangs up. POLLIN is not
  // asked for, so further request bytes do not end the wait. A call cut short by a signal, such as
  // the profiler's own timer signal, returns -1 and counts as still connected; CpuProfile then
  // works out the time left again.
  int n = ::poll(&p, 1, timeout_ms);
  return n > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// Runs the CPU profiler for `seconds` and returns the profile file's bytes;
// nullopt when the client went away first.
Result<std::optional<std::string>> CpuProfile(int64_t seconds, int client_fd) {
  // Does not wait for a running profile: a second request gets the error at once. The profiler's
  // own state is checked as well, which covers a profiler started by other means than this
  // function.
  std::unique_lock lock(g_profile_mu, std::try_to_lock);
  ProfilerState state{};
  ProfilerGetCurrentState(&state);
  if (!lock.owns_lock() || state.enabled) return Fail("cpu profiling already in use");

  std::string dir_template = (std::filesystem::temp_directory_path() / "pprof-XXXXXX").string();
  if (mkdtemp(dir_template.data()) == nullptr)
    return Fail(Sprintf("temporary directory: %s", strerror(errno)));
  std::string file = dir_template + "/cpu.prof";
  auto cleanup = [&] {
    ::unlink(file.c_str());
    ::rmdir(dir_template.c_str());
  };
  if (ProfilerStart(file.c_str()) == 0) {
    cleanup();
    return Fail("cannot start the CPU profiler");
  }
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  bool gone = false;
  while (!gone) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    until - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) break;
    // Waits in steps of at most 1000 ms, which also keeps the cast in range: the longest profile
    // is 31622400 s, or about 3.2e10 ms, more than an int holds.
    gone = PeerGone(client_fd, static_cast<int>(std::min<int64_t>(left, 1000)));
  }
  // Stopping writes the remaining samples and the memory map to the file, so it has to come before
  // the read. It also runs when the client has gone, or the profiler would stay busy.
  ProfilerStop();
  std::optional<std::string> data;
  if (!gone) {
    std::ifstream in(file, std::ios::binary);
    data.emplace((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  cleanup();
  return data;
}

// Answers one request; nullopt means close the connection without answer.
std::optional<Response> Handle(const Request& req, int client_fd) {
  std::string_view target = req.target();
  std::string_view path = target.substr(0, target.find('?'));
  // The index links are relative, so "cmdline" leads to /debug/pprof/cmdline only from a path that
  // ends in a slash.
  if (path == "/debug/pprof") {
    Response res(http::status::moved_permanently, req.version());
    res.set(http::field::location, "/debug/pprof/");
    return res;
  }
  constexpr std::string_view kPrefix = "/debug/pprof/";
  if (!path.starts_with(kPrefix)) return Text(req, http::status::not_found, "404 page not found\n");
  std::string_view name = path.substr(kPrefix.size());
  if (name.empty()) return Index(req);
  if (name == "cmdline") return Cmdline(req);
  if (name == "symbol") return Symbol(req);
  if (name == "trace") {
    return Text(req, http::status::not_implemented,
                "execution traces are a facility of the Go runtime; this C++ process has none "
                "(use /debug/pprof/profile for a CPU profile)\n");
  }
  if (name == "profile") {
    auto requested = pkg::ParseInt<int64_t>(QueryValue(target, "seconds"));
    // A missing, unreadable, zero or negative value gives the default of 30 s; one over the
    // maximum is then cut to 31622400 s.
    int64_t seconds = requested && *requested > 0 ? *requested : kDefaultProfileSeconds;
    seconds = std::min(seconds, kMaxProfileSeconds);
    auto profile = CpuProfile(seconds, client_fd);
    if (!profile) {
      return Text(req, http::status::internal_server_error,
                  "Could not enable CPU profiling: " + profile.error().Text() + "\n");
    }
    // There are two levels of result: an error above means no profile was started and gets a 500,
    // while an empty optional means the client left, so there is nobody to answer.
    if (!*profile) return std::nullopt;
    Response res(http::status::ok, req.version());
    res.set(http::field::content_type, "application/octet-stream");
    res.set(http::field::content_disposition, "attachment; filename=\"profile\"");
    res.set("X-Content-Type-Options", "nosniff");
    res.body() = std::move(**profile);
    return res;
  }
  return Text(req, http::status::not_found, "Unknown profile\n");
}

void ServeConnection(tcp::socket socket) {
  // Gives the place counted by Serve back on every way out of this function, a thrown parser
  // exception included.
  struct Slot {
    ~Slot() { g_connections.fetch_sub(1); }
  } slot;
  timeval tv{kReadTimeoutSeconds, 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  // Lives outside the loop because a read may take in the start of the next request, which the
  // next parser must find here. The parser is made afresh, as one parser reads one message.
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(kMaxBody);
    beast::error_code ec;
    http::read(socket, buffer, parser, ec);
    if (ec == http::error::body_limit) {
      Request req;
      req.version(11);
      Response res = Text(req, http::status::payload_too_large, "request body too large\n");
      res.keep_alive(false);
      res.prepare_payload();
      http::write(socket, res, ec);
      // Read and discard what the client is still sending for a moment, so
      // that closing does not reset the connection before it reads the answer.
      socket.shutdown(tcp::socket::shutdown_send, ec);
      timeval drain{1, 0};
      ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &drain, sizeof drain);
      char sink[16384];
      // Stops at the client's close, at an error or once 8 MiB are discarded, so an endless body
      // does not keep the loop running.
      for (size_t total = 0; total < 8 * kMaxBody;) {
        size_t n = socket.read_some(asio::buffer(sink), ec);
        if (ec) break;
        total += n;
      }
      break;
    }
    if (ec) break;  // closed, timed out or malformed: nothing more to answer
    Request req = parser.release();
    std::optional<Response> res = Handle(req, socket.native_handle());
    if (!res) break;
    res->keep_alive(req.keep_alive());
    res->prepare_payload();
    http::write(socket, *res, ec);
    if (ec || !res->keep_alive()) break;
  }
  beast::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
}

}  // namespace

struct Server::Impl {
  // Declared before the acceptor, which refers to it, so that the acceptor is destroyed first.
  // Nothing runs this context, since the calls on the acceptor are synchronous.
  asio::io_context io;
  tcp::acceptor acceptor{io};
  uint16_t port = 0;
  std::atomic<bool> stopped{false};
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Stop does not wait for Serve, so a thread inside Serve has to be joined before the server is
// destroyed.
Server::~Server() { Stop(); }

uint16_t Server::port() const { return impl_->port; }

Result<std::unique_ptr<Server>> Server::Listen(uint16_t port) {
  auto impl = std::make_unique<Impl>();
  beast::error_code ec;
  auto open = [&](const tcp::endpoint& ep, bool dual) {
    // Starts from a closed acceptor, because the IPv4 attempt reuses the one the IPv6 attempt may
    // have left open. Address reuse has to be set before bind to have an effect on it.
    impl->acceptor.close(ec);
    ec.clear();
    impl->acceptor.open(ep.protocol(), ec);
    if (ec) return false;
    if (dual) impl->acceptor.set_option(asio::ip::v6_only(false), ec);
    impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    impl->acceptor.bind(ep, ec);
    if (ec) return false;
    impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    return !ec;
  };
  if (!open(tcp::endpoint(tcp::v6(), port), true)) {
    // No IPv6 on this host: all IPv4 interfaces then.
    if (ec == asio::error::address_family_not_supported ||
        ec == boost::system::errc::address_not_available) {
      open(tcp::endpoint(tcp::v4(), port), false);
    }
  }
  if (ec) {
    const char* op = impl->acceptor.is_open() ? "bind" : "socket";
    return Fail(Sprintf("listen tcp :%d: %s: %s", port, op, LowerFirst(ec.message())));
  }
  impl->port = impl->acceptor.local_endpoint(ec).port();
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Status Server::Serve() {
  for (;;) {
    // Each connection gets its own I/O context so that it may outlive the
    // server.
    auto io = std::make_shared<asio::io_context>();
    tcp::socket socket(*io);
    beast::error_code ec;
    impl_->acceptor.accept(socket, ec);
    // Comes before the error check, because the shutdown in Stop makes accept fail and that
    // failure must be reported as a normal close.
    if (impl_->stopped.load()) {
      impl_->acceptor.close(ec);
      return Fail("pprof server closed");
    }
    if (ec) {
      // When descriptors run out, the waiting connection stays in the queue, so without a pause
      // the loop would spin.
      if (ec == asio::error::connection_aborted || ec == asio::error::no_descriptors ||
          ec == asio::error::no_buffer_space || ec == asio::error::interrupted) {
        // Transient: pause briefly and accept again.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      return Fail(Sprintf("accept tcp :%d: %s", impl_->port, LowerFirst(ec.message())));
    }
    // fetch_add returns the count before the addition: at 15 the connection becomes the 16th and
    // is served, at 16 it is refused and the addition undone.
    if (g_connections.fetch_add(1) >= kMaxConnections) {
      g_connections.fetch_sub(1);
      continue;  // the socket closes here
    }
    std::thread([io, s = std::move(socket)]() mutable {
      // A failure of one connection (the parser refuses a header field too
      // large for its storage by throwing) closes that connection only; out
      // of this thread it would end the process.
      try {
        ServeConnection(std::move(s));
      } catch (const std::exception&) {
      }
    }).detach();
  }
}

void Server::Stop() {
  // A second call, such as the destructor's after an explicit Stop, must not touch a descriptor
  // that Serve may have closed by then.
  if (impl_->stopped.exchange(true)) return;
  // Wakes a thread blocked in accept(); closing happens on that thread.
  ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
}

void StartProfiling(const config::Pprof& pprof, const logger::Logger& logger) {
  if (!pprof.IsEnabled) return;
  std::thread([port = pprof.Port, logger] {
    logger.Infof("pprof launch at %d", port);
    auto server = Server::Listen(port);
    Status st = server ? (*server)->Serve() : Status(std::unexpected(server.error()));
    logger.Warnf("pprof start err: %s", st.error());
  }).detach();
}

}  // namespace pkg::pprof
