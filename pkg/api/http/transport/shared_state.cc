/*
 * Carries requests between connection threads and the worker pool, and keeps the count and
 * registry that a stop relies on. RunChain() takes a request to a worker and posts it back to its
 * connection's context. Registry entries are weak, so they keep no session alive.
 */
#include "pkg/api/http/transport/shared_state.h"

#include <cstdio>

#include <boost/asio/post.hpp>

#include "pkg/api/http/transport/session.h"

namespace pkg::api::httpserver {

// The budget reads the member options_, since the parameter has been moved from; options_ must
// stay declared before budget_.
SharedState::SharedState(const Server& server, ServeOptions options,
                         std::shared_ptr<TLSContext> tls, std::unique_ptr<WorkerPool> pool)
    : server_(server),
      options_(std::move(options)),
      tls_(std::move(tls)),
      budget_(options_.body_budget_bytes),
      pool_(std::move(pool)) {}

void SharedState::Report(const std::string& text) const {
  if (options_.report) {
    options_.report(text);
  } else {
    std::fprintf(stderr, "%s\n", text.c_str());
  }
}

void SharedState::RunChain(std::unique_ptr<Request> req, Context::CancelFunc cancel,
                           boost::asio::io_context& ctx, ChainDone done, IfCancelled if_cancelled) {
  pool_->Submit([this, req = std::move(req), cancel, &ctx, done = std::move(done),
                 if_cancelled]() mutable {
    if (if_cancelled == IfCancelled::kRun || !req->context().Cancelled()) server_.Handle(*req);
    cancel();
    // Posting makes `done` run on the connection's thread, so session state needs no lock; `ctx`
    // is held by reference and must outlive the job.
    boost::asio::post(
        ctx, [req = std::move(req), done = std::move(done)]() mutable { done(std::move(req)); });
  });
}

void SharedState::EndRequest() {
  // fetch_sub returns the previous count, so 1 means that none is left.
  if (in_flight_.fetch_sub(1, std::memory_order_acq_rel) == 1 &&
      draining_.load(std::memory_order_acquire)) {
    // Without the lock, the notification could fall between the waiter's check of the count and
    // its sleep, and be lost.
    std::lock_guard lock(in_flight_mu_);
    in_flight_cv_.notify_all();
  }
}

bool SharedState::WaitNoRequests(std::chrono::milliseconds timeout) {
  std::unique_lock lock(in_flight_mu_);
  return in_flight_cv_.wait_for(lock, timeout, [&] { return in_flight_.load() == 0; });
}

void SharedState::Register(const std::shared_ptr<SessionBase>& s) {
  std::lock_guard lock(sessions_mu_);
  sessions_.emplace(s.get(), s);
}

// Keyed by raw pointer because a session calls this from its destructor, when its weak_ptr has
// already expired.
void SharedState::Forget(SessionBase* s) {
  std::lock_guard lock(sessions_mu_);
  sessions_.erase(s);
}

std::vector<std::shared_ptr<SessionBase>> SharedState::LiveSessions() {
  std::vector<std::shared_ptr<SessionBase>> live;
  std::lock_guard lock(sessions_mu_);
  for (auto& [ptr, weak] : sessions_) {
    // An expired entry belongs to a session being destroyed that has yet to reach Forget().
    if (auto s = weak.lock()) live.push_back(std::move(s));
  }
  return live;
}

}  // namespace pkg::api::httpserver
