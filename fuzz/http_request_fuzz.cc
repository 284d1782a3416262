// The HTTP/1.1 request reader over a real loopback connection: the input is
// sent as is (request lines, header fields, chunked or sized bodies, several
// pipelined requests), the write side is closed, and every answer is read
// until the server closes. The server runs in this process with small limits
// so that the limits' paths are reached too. Properties: no crash anywhere in
// the server; the connection ends within a bound; whatever is answered is an
// HTTP/1.1 status line first.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "fuzz/fuzz.h"

#include "pkg/api/http/bind.h"
#include "pkg/api/http/form.h"
#include "pkg/api/http/server.h"
#include "pkg/api/http/transport/listener.h"

namespace {

using namespace pkg::api::httpserver;

// Routes that read bodies in each of the ways handlers do.
Server& TestServer() {
  static Server* server = [] {
    auto* s = new Server();
    s->GET("/hello", [](Request& r) {
      r.response().Blob(200, "text/plain", "hi " + std::string(r.QueryValue("n")));
      return pkg::Ok();
    });
    s->POST("/echo", [](Request& r) -> pkg::Status {
      auto body = r.ReadAll(64 * 1024);
      if (!body) return pkg::Fail(body.error());
      r.response().Blob(200, "application/octet-stream", std::move(*body));
      return pkg::Ok();
    });
    s->POST("/form", [](Request& r) -> pkg::Status {
      FormLimits limits;
      limits.max_value_bytes = 4096;
      limits.max_file_bytes = 1024;
      auto form = ParseForm(r, limits);
      if (!form) return pkg::Fail(form.error());
      r.response().NoContent(204);
      return pkg::Ok();
    });
    s->POST("/json", [](Request& r) -> pkg::Status {
      auto obj = ReadJSONObject(r, 64 * 1024);
      if (!obj) return pkg::Fail(obj.error());
      r.response().NoContent(204);
      return pkg::Ok();
    });
    s->POST("/ignore", [](Request& r) {
      r.response().NoContent(204);
      return pkg::Ok();
    });
    s->GET("/items/:id", [](Request& r) {
      r.response().Blob(200, "text/plain", std::string(r.Param("id")));
      return pkg::Ok();
    });
    return s;
  }();
  return *server;
}

uint16_t ServerPort() {
  static Listener* listener = [] {
    ServeOptions options;
    options.io_threads = 2;
    options.min_workers = 2;
    options.max_workers = 16;
    options.header_timeout = std::chrono::seconds(5);
    options.max_header_bytes = 16 * 1024;
    options.max_body_bytes = 64 * 1024;
    auto l = Listener::Open(TestServer(), "127.0.0.1:0", nullptr, options);
    FUZZ_CHECK(l.has_value());
    (*l)->Start();
    return l->release();
  }();
  return listener->port();
}

// A connection to the server. Hundreds of short connections a second leave
// tens of thousands of closed ones waiting out TIME_WAIT, and other programs
// on the machine take local ports too: when no local port is free
// (EADDRNOTAVAIL) the harness waits for one instead of reporting the server.
// A connect that waits (a SYN resent, the accept queue full on a busy
// machine) can be interrupted by libFuzzer's own timer signal, and with a
// send timeout on the socket the call is not restarted (EINTR): it is tried
// again on a new socket. Any other failure to connect is a finding.
int Connect(uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  for (;;) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    FUZZ_CHECK(fd >= 0);
    timeval limit{10, 0};  // far beyond any answer; passing it is a finding
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) return fd;
    const int err = errno;
    close(fd);
    const bool transient = err == EADDRNOTAVAIL || err == EINTR;
    if (!transient || std::chrono::steady_clock::now() > give_up) {
      std::fprintf(stderr, "connect to the server: %s\n", std::strerror(err));
      FUZZ_CHECK(false);
    }
    if (err == EADDRNOTAVAIL) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int fd = Connect(ServerPort());
  // The server may answer and close before it has read everything (a refused
  // head, an oversized body): a failed write is then expected.
  size_t sent = 0;
  while (sent < size) {
    ssize_t n = send(fd, data + sent, size - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  shutdown(fd, SHUT_WR);

  std::string answer;
  char buf[16384];
  while (true) {
    ssize_t n = recv(fd, buf, sizeof(buf), 0);
    if (n > 0) {
      answer.append(buf, static_cast<size_t>(n));
      continue;
    }
    // The leak checker stops every thread now and then: a wait cut short.
    if (n < 0 && errno == EINTR) continue;
    // 0: the server closed; ECONNRESET: it closed with our bytes unread;
    // EAGAIN: no close within the receive limit, a hang.
    if (n < 0 && errno != ECONNRESET) std::fprintf(stderr, "recv: %s\n", std::strerror(errno));
    FUZZ_CHECK(n == 0 || errno == ECONNRESET);
    break;
  }
  close(fd);
  if (!answer.empty()) FUZZ_CHECK(answer.starts_with("HTTP/1.1 "));
  return 0;
}
