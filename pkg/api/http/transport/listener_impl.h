// The state of a Listener shared by its connections (internal to the
// transport).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "pkg/api/http/transport/listener.h"
#include "pkg/api/http/transport/session.h"
#include "pkg/api/http/transport/worker_pool.h"

namespace pkg::api::httpserver {

// The bytes that request bodies held by the connections may take together.
class BodyBudget {
 public:
  explicit BodyBudget(uint64_t capacity) : left_(static_cast<int64_t>(capacity)) {}
  // Takes `n` bytes when that many are left; false otherwise.
  bool TryTake(uint64_t n) {
    int64_t left = left_.load(std::memory_order_relaxed);
    while (left >= static_cast<int64_t>(n)) {
      if (left_.compare_exchange_weak(left, left - static_cast<int64_t>(n))) return true;
    }
    return false;
  }
  void Give(uint64_t n) { left_.fetch_add(static_cast<int64_t>(n)); }
  int64_t left() const { return left_.load(); }

 private:
  std::atomic<int64_t> left_;
};

struct Listener::Impl {
  Impl(const Server& s, ServeOptions o) : server(s), options(o), budget(o.body_budget_bytes) {}

  const Server& server;
  ServeOptions options;
  std::shared_ptr<TLSContext> tls;
  std::string address;

  // Live connections, for Stop(). Declared before the I/O contexts so that
  // connections destroyed with a context can still unregister.
  std::mutex sessions_mu;
  std::unordered_map<SessionBase*, std::weak_ptr<SessionBase>> sessions;

  std::unique_ptr<WorkerPool> pool;
  std::vector<std::unique_ptr<boost::asio::io_context>> contexts;
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guards;
  std::vector<std::thread> threads;
  std::optional<boost::asio::ip::tcp::acceptor> acceptor;
  // The bound port, read once at the bind: the acceptor itself belongs to the
  // first I/O thread, which closes it at a stop.
  uint16_t port = 0;
  std::optional<boost::asio::steady_timer> accept_retry;
  size_t next_context = 0;

  std::mutex state_mu;
  std::condition_variable state_cv;
  bool started = false;
  bool stopped = false;
  bool stopped_all = false;  // Stop() has finished
  bool abandoned = false;    // chains still ran when Stop() gave up on them
  std::optional<Error> failure;

  BodyBudget budget;
  // Set when a graceful stop begins: answers close their connections.
  std::atomic<bool> draining{false};
  // Requests whose head has arrived and whose answer is not yet written.
  std::atomic<size_t> in_flight{0};

  void BeginRequest() { in_flight.fetch_add(1, std::memory_order_relaxed); }
  void EndRequest() {
    if (in_flight.fetch_sub(1, std::memory_order_acq_rel) == 1 &&
        draining.load(std::memory_order_acquire)) {
      std::lock_guard lock(state_mu);
      state_cv.notify_all();
    }
  }
  // A failure that ended one connection (never the server).
  void Report(const std::string& text) const;

  // Runs `req`'s chain on the worker pool, then cancels `cancel` (work
  // started for the request ends with it) and runs `done` with the request on
  // `ctx`, the connection's thread. The same for every kind of connection.
  using ChainDone = std::move_only_function<void(std::unique_ptr<Request>)>;
  void RunChain(std::unique_ptr<Request> req, Context::CancelFunc cancel,
                boost::asio::io_context& ctx, ChainDone done);

  void Accept();
  void OnAccepted(boost::asio::io_context& ctx, boost::asio::ip::tcp::socket socket);
  // Adds a live connection (for Stop and Shutdown).
  void Register(const std::shared_ptr<SessionBase>& s) {
    std::lock_guard lock(sessions_mu);
    sessions.emplace(s.get(), s);
  }
  // The live connections.
  std::vector<std::shared_ptr<SessionBase>> LiveSessions() {
    std::vector<std::shared_ptr<SessionBase>> live;
    std::lock_guard lock(sessions_mu);
    for (auto& [ptr, weak] : sessions) {
      if (auto s = weak.lock()) live.push_back(std::move(s));
    }
    return live;
  }
  void Fail(Error e);
  void Forget(SessionBase* s) {
    std::lock_guard lock(sessions_mu);
    sessions.erase(s);
  }
};

}  // namespace pkg::api::httpserver
