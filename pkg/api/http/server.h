// The HTTP server object: routes, route groups, the middleware chain, the
// fallback answers, and serving over HTTP/1.1 (plain or TLS) and HTTP/2
// (TLS).
//
// Order of processing of one request:
//   Pre middleware (in the order added) -> route matching ->
//   Use middleware (in the order added) -> group middleware -> handler.
// The fallback answers (not found, method not allowed, route-not-found
// handlers) are wrapped by the Use middleware like every route, so they are
// logged, counted and given CORS headers too. Finally an error returned by the
// chain is answered (unless an answer was already written) with the status it
// carries and {"message":<text>}, or 500 {"message":"Internal Server Error"}
// when it carries none. A HEAD request gets every answer without its body.
//
// Building (Pre, Use, Add, Group) happens before serving and is not
// thread-safe; once serving has begun the server is read-only and Handle() may
// run on any number of threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/api/http/mux.h"
#include "pkg/api/http/request.h"
#include "pkg/core/error.h"

namespace pkg::api::httpserver {

// The standard fallback errors (statuses 404 and 405 with their reason phrase).
const Error& ErrNotFound();
const Error& ErrMethodNotAllowed();

// Connection handling of the transport (HTTP/2 applies the same limits, see
// h2_session.h). The defaults suit the service; tests shorten the timeouts.
// "One per core" counts the cores the process may run on (its CPU affinity).
struct ServeOptions {
  // Threads doing socket I/O (parsing, TLS, writing); 0: one per core.
  size_t io_threads = 0;
  // Worker pool running the chains (see WorkerPool): starts with
  // `min_workers` (0: one per core), runs at most `runnable_workers` chains
  // at once (0: one per core) outside declared waits (a gRPC call, a store
  // request, ...), and adds a worker, up to `max_workers`, only for a chain
  // that enters such a wait while requests are queued.
  size_t min_workers = 0;
  size_t runnable_workers = 0;
  size_t max_workers = 1024;
  // Time to receive a request's headers, counted from the moment the server
  // waits for a request (also between keep-alive requests) and including the
  // TLS handshake. The connection is closed when it passes.
  std::chrono::milliseconds header_timeout{60000};
  // Largest request head (request line and header fields); larger ones are
  // answered 431.
  uint32_t max_header_bytes = 1 << 20;
  // Request bodies are read by the I/O threads, before the chain runs, so
  // that a slow client never holds a worker: the chain starts once the whole
  // body is held in memory. A body longer than `max_body_bytes` is not read:
  // its chain starts at once with what has arrived, a read past that gets
  // ErrBodyTooLarge(), and the connection closes after the answer.
  uint64_t max_body_bytes = 32 << 20;
  // A body that receives no byte for this long ends the request: 408 and the
  // connection closes.
  std::chrono::milliseconds body_idle_timeout{60000};
  // The bytes that the bodies being held may take together. A request whose
  // body does not fit waits up to `budget_wait` for room, then is answered
  // 503 and its connection closed.
  uint64_t body_budget_bytes = 256 << 20;
  std::chrono::milliseconds budget_wait{2000};
  // Workers above `min_workers` that find no task for this long end.
  std::chrono::milliseconds idle_worker_timeout{10000};
  // How long Listener::Stop waits for chains that are still running after
  // their requests were cancelled; it abandons them after that.
  std::chrono::milliseconds stop_wait{5000};
  // Receives the text of a failure that ended one connection (it never ends
  // the server); null: a line on standard error.
  std::function<void(const std::string&)> report;
};

class Server;
class Listener;

// Routes under one path prefix with their own middleware and a catch-all:
// a request under the prefix that matches none of the group's routes (an
// unknown path, or a known one with another method) runs the group middleware
// and is answered by ErrNotFound().
class Group {
 public:
  // Registers `prefix + path` for `method`, wrapped by the group middleware;
  // `body_limit` as in Server::Add.
  void Add(std::string_view method, std::string_view path, Handler handler,
           BodyLimiter body_limit = {});
  const std::string& prefix() const { return prefix_; }

 private:
  friend class Server;
  Group(Server* server, std::string prefix, std::vector<Middleware> middleware);
  Server* server_;
  std::string prefix_;
  std::vector<Middleware> middleware_;
};

class Server {
 public:
  Server();
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Middleware that runs before route matching (it sees no route).
  void Pre(Middleware m);
  // Middleware that runs after route matching, around every route and every
  // fallback answer, in the order added (first added is outermost).
  void Use(Middleware m);

  // Registers a route; `method` "" answers every method (below routes of a
  // specific method at the same path). `body_limit` null: the route reads
  // up to ServeOptions::max_body_bytes.
  void Add(std::string_view method, std::string_view pattern, Handler handler,
           BodyLimiter body_limit = {});
  void GET(std::string_view pattern, Handler h) { Add("GET", pattern, std::move(h)); }
  void POST(std::string_view pattern, Handler h) { Add("POST", pattern, std::move(h)); }
  void DELETE(std::string_view pattern, Handler h) { Add("DELETE", pattern, std::move(h)); }
  // The answer for an unmatched request to exactly `path`, for every method
  // (instead of the 404/405 fallback).
  void RouteNotFound(std::string_view path, Handler handler);
  // A route group; the returned group lives as long as the server.
  Group& NewGroup(std::string_view prefix, std::vector<Middleware> middleware);

  // Runs one request through the whole chain and the fallback answers; on
  // return `r.response()` holds the answer (a request without any answer
  // written is answered 200 with an empty body). Never throws.
  void Handle(Request& r) const;

  // The body limit of the route that `method` and `target` (the request
  // target as received) match; no limit when none matches. Thread-safe once
  // serving has begun.
  BodyLimit BodyLimitOf(std::string_view method, std::string_view target) const;

  // Answers an error returned by the chain (see the file comment).
  static void AnswerError(Request& r, const Error& e);

 private:
  friend class Group;
  friend class Listener;
  // Composes the middleware around every route; runs once, before serving.
  void Build() const;
  Status RouteAndRun(Request& r) const;

  std::vector<Middleware> pre_;
  std::vector<Middleware> use_;
  mutable Mux mux_;
  std::vector<std::unique_ptr<Group>> groups_;
  // Composed at Build(): pre chain, fallbacks wrapped by the Use middleware.
  mutable Handler entry_;
  mutable Handler not_found_;
  mutable Handler method_not_allowed_;
  mutable std::once_flag built_;
};

}  // namespace pkg::api::httpserver
