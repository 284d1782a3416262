// What the connections of one listener share, and all that a connection
// knows of its listener (internal to the transport): the limits, the TLS
// context, the body budget, the hand-off of a request's chain to the worker
// pool, the count of requests in flight and the registry of live connections
// that a stop goes through. The listener owns it and outlives its
// connections.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "pkg/api/http/request.h"
#include "pkg/api/http/server.h"
#include "pkg/api/http/transport/body_budget.h"
#include "pkg/api/http/transport/tls_context.h"
#include "pkg/api/http/transport/worker_pool.h"

namespace pkg::api::httpserver {

class SessionBase;

class SharedState {
 public:
  SharedState(const Server& server, ServeOptions options, std::shared_ptr<TLSContext> tls,
              std::unique_ptr<WorkerPool> pool);
  SharedState(const SharedState&) = delete;
  SharedState& operator=(const SharedState&) = delete;

  const ServeOptions& options() const { return options_; }
  // The server whose chain answers the requests (read-only while serving).
  const Server& server() const { return server_; }
  // Null for a plain listener.
  TLSContext* tls() const { return tls_.get(); }
  BodyBudget& budget() { return budget_; }
  WorkerPool& pool() { return *pool_; }
  // Ends the worker pool (its workers idle); before the I/O contexts go.
  void EndPool() { pool_.reset(); }

  // A failure that ended one connection (never the server).
  void Report(const std::string& text) const;

  // Runs `req`'s chain on the worker pool, then cancels `cancel` (work
  // started for the request ends with it) and runs `done` with the request on
  // `ctx`, the connection's thread. The same for every kind of connection.
  // With kSkip, a request whose context has been cancelled by the time a
  // worker takes it up does not run (its answer would go nowhere); `done`
  // runs all the same. An HTTP/1.1 request whose client half-closed after
  // sending it has a cancelled context from the start and is still run,
  // hence kRun there.
  using ChainDone = std::move_only_function<void(std::unique_ptr<Request>)>;
  enum class IfCancelled { kRun, kSkip };
  void RunChain(std::unique_ptr<Request> req, Context::CancelFunc cancel,
                boost::asio::io_context& ctx, ChainDone done,
                IfCancelled if_cancelled = IfCancelled::kRun);

  // ---- graceful stop ----

  // Set when a graceful stop begins: answers close their connections.
  bool draining() const { return draining_.load(std::memory_order_relaxed); }
  void BeginDrain() { draining_.store(true); }
  // A request whose head has arrived and whose answer is not yet written.
  void BeginRequest() { in_flight_.fetch_add(1, std::memory_order_relaxed); }
  void EndRequest();
  // Waits up to `timeout` until no request is in flight; true when none is.
  bool WaitNoRequests(std::chrono::milliseconds timeout);

  // ---- live connections (for a stop) ----

  void Register(const std::shared_ptr<SessionBase>& s);
  void Forget(SessionBase* s);
  std::vector<std::shared_ptr<SessionBase>> LiveSessions();

 private:
  const Server& server_;
  const ServeOptions options_;
  const std::shared_ptr<TLSContext> tls_;
  BodyBudget budget_;
  std::unique_ptr<WorkerPool> pool_;

  std::atomic<bool> draining_{false};
  std::atomic<size_t> in_flight_{0};
  std::mutex in_flight_mu_;
  std::condition_variable in_flight_cv_;

  std::mutex sessions_mu_;
  std::unordered_map<SessionBase*, std::weak_ptr<SessionBase>> sessions_;
};

}  // namespace pkg::api::httpserver
