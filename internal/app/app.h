// The composition root: builds every component once, in start-up order, and
// serves until the HTTP server stops.
#pragma once

#include <mutex>

#include "configs/config.h"
#include "pkg/core/error.h"
#include "pkg/logger/logger.h"

namespace vexa {
class Router;
}

namespace app {

// Returned by Start when start-up ended early after a failure that has
// already been logged at error level (tracing, a gRPC client). The process
// exits with status 1 without a further line: a process that could not start
// must not report success to its supervisor.
const pkg::Error& StartupAborted();

class App {
 public:
  App(configs::Config config, pkg::logger::Logger logger)
      : config_(std::move(config)), logger_(std::move(logger)) {}
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Builds and runs everything; returns when the HTTP server stops or
  // start-up ends early. Errors: StartupAborted() (already logged), or the
  // storage or server failure, which the caller reports as a fatal line.
  // After Shutdown it returns no error, once the spans queued so far are
  // flushed.
  pkg::Status Start();

  // Graceful stop, from any thread: the HTTP server stops accepting, answers
  // what it has received and waits up to listen.http.shutdownTimeout (30 s
  // when absent) for requests in flight; Start then returns. A Start still
  // building returns before serving. True when every request was answered in
  // time.
  bool Shutdown();

 private:
  configs::Config config_;
  pkg::logger::Logger logger_;
  std::mutex mu_;
  vexa::Router* router_ = nullptr;  // while Start serves
  bool shutdown_ = false;
};

}  // namespace app
