// The HTTP transport: a listening socket, the I/O threads and the worker
// pool serving one Server. A plain listener speaks HTTP/1.1; a TLS listener
// also HTTP/2 to clients that choose "h2" in ALPN (see h2_session.h for how
// its streams are served). What follows describes HTTP/1.1.
//
// I/O threads (one io_context each, connections spread round-robin) do socket
// I/O, TLS and parsing only. They also read each request's body, before its
// chain runs, into memory (up to ServeOptions::max_body_bytes, within a
// budget shared by all connections, with an idle limit), so that a slow client
// never holds a worker. When the head and body have arrived, the chain runs on
// the worker pool; the answer is posted back to the connection's thread and
// written there. Requests of one connection are answered in order
// (pipelining). While a chain runs, the connection keeps reading (up to 64 KiB
// ahead) so that a client that hangs up cancels the request's context at once.
// The request head must arrive within ServeOptions::header_timeout and fit
// ServeOptions::max_header_bytes. A head whose body framing is ambiguous
// (Transfer-Encoding not ending in chunked, Transfer-Encoding with
// Content-Length, differing Content-Length values) is answered 400 and the
// connection closed. No failure of one connection stops the server: only the
// listening socket failing for good does.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "pkg/api/http/server.h"
#include "pkg/api/http/transport/tls.h"
#include "pkg/core/error.h"

namespace pkg::api::httpserver {

class Listener {
 public:
  // Binds and listens on `address` ("host:port", ":port" for every
  // interface, "[v6]:port"); `tls` null serves plain HTTP. Errors:
  // "listen tcp <address>: <reason>".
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
  // Blocks until Stop() has finished or accepting fails for good; returns
  // that failure, or no error after Stop().
  Status Wait();
  // Graceful stop: closes the listening socket at once, answers every request
  // whose head has arrived (also one arriving meanwhile on an open
  // connection) with "Connection: close" (HTTP/2: sends GOAWAY and answers
  // the streams begun), waits up to `timeout` for them, then Stop()s. True when every request was
  // answered within `timeout`. Thread-safe.
  bool Shutdown(std::chrono::milliseconds timeout);
  // Closes the listening socket and every connection (cancelling the contexts
  // of running requests), waits up to ServeOptions::stop_wait for running
  // chains, and ends the I/O threads. Chains still running then are
  // abandoned: the listener's memory is left to the process's exit.
  // Thread-safe; idempotent (a second caller waits for the first).
  void Stop();

  struct Impl;

 private:
  explicit Listener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace pkg::api::httpserver
