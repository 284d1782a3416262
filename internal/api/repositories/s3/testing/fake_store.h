// A loopback S3 store that misbehaves on purpose (refusals, 500s, malformed
// XML, replies cut short, silence), and a client set up to talk to it with
// short retry waits. Shared by the tests of the client, its start-up checks
// and the readiness probe.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/api/repositories/s3/client.h"
#include "pkg/core/strings.h"

namespace repositories::s3::testing {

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
      if (size_t cl = pkg::ToLower(buf.substr(0, end)).find("content-length:");
          cl != std::string::npos) {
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
inline int ClosedPort() {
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

inline std::shared_ptr<Client> ClientFor(const std::string& endpoint, int retries = 2) {
  ClientOptions o;
  o.endpoint = endpoint;
  o.region = "dc1";
  o.credentials = {"test:tester", "testing", ""};
  o.addressing = Addressing::kPath;
  o.retry.max_retries = retries;
  o.retry.base_delay = std::chrono::milliseconds(1);
  o.retry.max_delay = std::chrono::milliseconds(5);
  auto c = Client::New(o);
  EXPECT_TRUE(c.has_value());
  return *c;
}

inline const std::string kInternalError =
    "<?xml version='1.0' encoding='UTF-8'?>\n<Error><Code>InternalError</Code>"
    "<Message>We encountered an internal error. Please try again.</Message></Error>";
inline const std::string kAccessDenied =
    "<Error><Code>AccessDenied</Code><Message>Access Denied.</Message></Error>";

}  // namespace repositories::s3::testing
