// The state of a Listener (internal to the transport): what its connections
// share (SharedState, the only part they see), and the accepting socket, the
// I/O threads and the stop's bookkeeping.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "pkg/api/http/transport/listener.h"
#include "pkg/api/http/transport/shared_state.h"

namespace pkg::api::httpserver {

struct Listener::Impl {
  Impl(const Server& s, const ServeOptions& o, std::shared_ptr<TLSContext> tls,
       std::unique_ptr<WorkerPool> pool)
      : server(s), shared(s, o, std::move(tls), std::move(pool)) {}

  const Server& server;
  // Declared before the I/O contexts so that connections destroyed with a
  // context can still unregister.
  SharedState shared;
  std::string address;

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

  void Accept();
  void OnAccepted(boost::asio::io_context& ctx, boost::asio::ip::tcp::socket socket);
  void Fail(Error e);
};

}  // namespace pkg::api::httpserver
