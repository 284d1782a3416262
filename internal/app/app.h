// The composition root: builds every component once, in start-up order, and
// serves until the HTTP server stops.
#pragma once

#include "configs/config.h"
#include "pkg/core/error.h"
#include "pkg/logger/logger.h"

namespace app {

class App {
 public:
  App(configs::Config config, pkg::logger::Logger logger)
      : config_(std::move(config)), logger_(std::move(logger)) {}

  // Builds and runs everything. Returns an error for failures that end the
  // process with status 1 (storage clients, HTTP server); failures that end
  // start-up otherwise are logged here and returned as kStartupAborted.
  pkg::Status Start();

 private:
  configs::Config config_;
  pkg::logger::Logger logger_;
};

}  // namespace app
