// The composition root: builds every component once, in start-up order, and
// serves until the HTTP server stops.
#pragma once

#include "configs/config.h"
#include "pkg/core/error.h"
#include "pkg/logger/logger.h"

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

  // Builds and runs everything; returns when the HTTP server stops or
  // start-up ends early. Errors: StartupAborted() (already logged), or the
  // storage or server failure, which the caller reports as a fatal line.
  pkg::Status Start();

 private:
  configs::Config config_;
  pkg::logger::Logger logger_;
};

}  // namespace app
