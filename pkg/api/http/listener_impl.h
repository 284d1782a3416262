// The state of a Listener shared by its connections (internal to the
// transport).
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "pkg/api/http/listener.h"
#include "pkg/api/http/session.h"
#include "pkg/api/http/worker_pool.h"

namespace pkg::api::httpserver {

struct Listener::Impl {
  Impl(const Server& s, ServeOptions o) : server(s), options(o) {}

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
  std::optional<boost::asio::steady_timer> accept_retry;
  size_t next_context = 0;

  std::mutex state_mu;
  std::condition_variable state_cv;
  bool started = false;
  bool stopping = false;
  bool stopped = false;
  std::optional<Error> failure;

  void Accept();
  void OnAccepted(boost::asio::io_context& ctx, boost::asio::ip::tcp::socket socket);
  void Fail(Error e);
  void Forget(SessionBase* s) {
    std::lock_guard lock(sessions_mu);
    sessions.erase(s);
  }
};

}  // namespace pkg::api::httpserver
