// Test support: a TCP proxy on 127.0.0.1 that stands between the service and
// a peer (the S3 server) and injects faults into new connections: the peer
// stopped, silent, answering with fixed bytes, or cutting its answer short.
// For tests only.
//
//   auto proxy = FaultProxy::Start(s3_port);
//   // point the service at 127.0.0.1:proxy->port()
//   proxy->Set(FaultProxy::Fault::Stall());   // from now on the store hangs
//   // only the requests whose request line begins "POST " get the answer
//   proxy->Set(FaultProxy::Fault::Answer(reply).Only(FaultProxy::Method("POST")));
//
// Changing the fault closes every open connection, so that a client's pooled
// connections meet the new behaviour on their next use.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace testsupport {

class FaultProxy {
 public:
  // Tells the requests a fault applies to by their request line, as in
  // "POST /bucket/key?uploads HTTP/1.1" (without its CRLF).
  using Match = std::function<bool(std::string_view request_line)>;

  struct Fault {
    enum class Kind {
      kPass,    // forward both ways
      kDown,    // the listening socket is closed: connections are refused
      kStall,   // accept and read, never answer
      kAnswer,  // read one request head (and its Content-Length body), answer `reply`, close
      kCut,     // forward the request, pass `reply_bytes` of the answer, then reset
      kBudget,  // forward until `reply_bytes` bytes of requests went upstream, then reset
    };
    Kind kind = Kind::kPass;
    std::string reply;
    size_t reply_bytes = 0;
    // Empty: the fault applies to every connection. Otherwise the proxy reads
    // each connection's first request head and applies the fault only when
    // `only` accepts its request line; any other request is forwarded with
    // "Connection: close" added, so that every connection carries a single
    // request and a client's next request meets the matcher again. kDown,
    // which closes the listening socket, refuses every connection regardless.
    Match only;

    static Fault Pass() { return {}; }
    static Fault Down() { return {Kind::kDown, {}, 0, {}}; }
    static Fault Stall() { return {Kind::kStall, {}, 0, {}}; }
    static Fault Answer(std::string reply) { return {Kind::kAnswer, std::move(reply), 0, {}}; }
    static Fault Cut(size_t reply_bytes) { return {Kind::kCut, {}, reply_bytes, {}}; }
    // The store fails part-way through a series of requests: `request_bytes`
    // bytes (over every connection, counted from Set) reach it, then the
    // connection carrying the next byte is reset, and so is every later one.
    static Fault Budget(size_t request_bytes) { return {Kind::kBudget, {}, request_bytes, {}}; }

    // This fault for the requests that `match` accepts only.
    Fault Only(Match match) && {
      only = std::move(match);
      return std::move(*this);
    }
  };

  // Request lines of `method` whose target holds `part` (any target when
  // empty), e.g. Method("GET", "uploadId=").
  static Match Method(std::string method, std::string part = {});

  // Listens on a free loopback port and forwards to 127.0.0.1:`upstream_port`.
  static std::unique_ptr<FaultProxy> Start(uint16_t upstream_port);
  // Closes every connection and ends the threads.
  ~FaultProxy();
  FaultProxy(const FaultProxy&) = delete;
  FaultProxy& operator=(const FaultProxy&) = delete;

  uint16_t port() const { return port_; }
  // Applies `fault` to connections accepted from now on and closes the open
  // ones. kDown closes the listening socket; any other fault reopens it on
  // the same port.
  void Set(Fault fault);
  // Bytes of requests forwarded to the upstream since the last Set.
  size_t forwarded() const { return forwarded_.load(); }
  // Connections accepted so far.
  size_t accepted() const { return accepted_.load(); }
  // Sockets open now (a forwarded connection counts twice: client, upstream).
  size_t open_sockets() const {
    std::lock_guard lock(mu_);
    return open_.size();
  }

 private:
  FaultProxy() = default;
  bool Listen();
  void AcceptLoop();
  void Serve(int client, Fault fault);
  // Reads from `client` into `in` until it holds a whole request head; the
  // head's end (after its blank line), or npos when the client stopped first.
  static size_t ReadHead(int client, std::string& in);
  void Track(int fd);
  void Forget(int fd);
  void CloseAll();

  uint16_t upstream_port_ = 0;
  uint16_t port_ = 0;
  int wake_[2] = {-1, -1};  // a pipe that interrupts the accept loop's poll
  std::atomic<bool> stopping_{false};
  std::atomic<size_t> accepted_{0};
  std::atomic<size_t> forwarded_{0};

  mutable std::mutex mu_;
  int listen_fd_ = -1;
  Fault fault_;
  std::set<int> open_;  // client and upstream sockets of live connections
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace testsupport
