// The HTTP/1.1 transport: a listening socket, the I/O threads and the
// worker pool serving one Server.
//
// I/O threads (one io_context each, connections spread round-robin) do socket
// I/O, TLS and parsing only. When a request's head has arrived, its chain runs
// on the worker pool; the answer is posted back to the connection's thread and
// written there. Requests of one connection are answered in order
// (pipelining). While a chain runs, the connection keeps reading (up to 64 KiB
// ahead) so that a client that hangs up cancels the request's context at once.
// The body is pulled on demand by the handler (Request::ReadBody); a body the
// handler leaves unread is read and discarded after the answer when it is
// small (ServeOptions::max_drain_bytes), otherwise the connection is closed.
// No body size or body time limit is imposed; the request head must arrive
// within ServeOptions::header_timeout and fit ServeOptions::max_header_bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "pkg/api/http/server.h"
#include "pkg/api/http/tls.h"
#include "pkg/core/error.h"

namespace pkg::api::httpserver {

class Listener {
 public:
  // Binds and listens on `address` (see Server::ListenAndServe); `tls` null
  // serves plain HTTP. Errors: "listen tcp <address>: <reason>".
  static Result<std::unique_ptr<Listener>> Open(const Server& server, std::string_view address,
                                                std::shared_ptr<TLSContext> tls,
                                                const ServeOptions& options);
  // Stops serving (see Stop) and waits for the threads.
  ~Listener();

  // The bound port (useful with port 0).
  uint16_t port() const;
  // The server whose chain answers this listener's requests.
  const Server& server() const;
  // Starts the I/O threads and accepting; returns at once.
  void Start();
  // Blocks until Stop() is called or accepting fails for good; returns that
  // failure, or no error after Stop().
  Status Wait();
  // Closes the listening socket and every connection (cancelling the contexts
  // of running requests), waits for running chains, and ends the threads.
  // Thread-safe; idempotent.
  void Stop();

  struct Impl;

 private:
  explicit Listener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace pkg::api::httpserver
