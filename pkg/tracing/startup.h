// The tracing step of start-up, in one call:
//
//   const char* version = std::getenv("VERSION");
//   auto tracing = pkg::tracing::StartTracing(config_.Infrastructure.TracingMain, logger_,
//                                             version ? version : "");
//   if (!tracing) return <end start-up>;   // already logged at error level
//   // `*tracing` shuts the provider down (flushing spans) when Start returns.
#pragma once

#include <memory>
#include <string_view>

#include "pkg/config/common.h"
#include "pkg/core/error.h"
#include "pkg/logger/logger.h"
#include "pkg/tracing/provider.h"

namespace pkg::tracing {

// Shuts the installed provider down when destroyed: queued spans are
// exported (each export bounded by the export timeout, the whole with no
// limit) and a failure is logged at error level. Inert when tracing is off.
class TracingShutdown {
 public:
  TracingShutdown() = default;
  TracingShutdown(std::shared_ptr<TracerProvider> provider, logger::Logger logger)
      : provider_(std::move(provider)), logger_(std::move(logger)) {}
  TracingShutdown(TracingShutdown&& o) noexcept = default;
  TracingShutdown& operator=(TracingShutdown&& o) noexcept;
  TracingShutdown(const TracingShutdown&) = delete;
  TracingShutdown& operator=(const TracingShutdown&) = delete;
  ~TracingShutdown() { Shutdown(); }

  // Shuts down now (once).
  void Shutdown();
  bool enabled() const { return provider_ != nullptr; }

 private:
  std::shared_ptr<TracerProvider> provider_;
  logger::Logger logger_;
};

// When `tracing.IsEnabled` is false: does nothing and returns an inert
// guard. Otherwise: the version text is `version_env` (the VERSION
// variable) or, when empty, tracing.ApplicationName; builds the settings
// (service name = ApplicationName, environment = version text, collector
// host = tracing.Host, tag "service.version" = version text), the sampler
// ParentBased(TraceIDRatioBased(SamplerTraceIDRatioBased)) and the tracer,
// installs it, routes the library's error reports to `logger` at error
// level and logs "Tracing enabled" at info level.
// On failure logs the error's text at error level and returns it (for
// example "validating config: empty service name"); the caller ends
// start-up without logging it again.
[[nodiscard]] Result<TracingShutdown> StartTracing(const config::Tracing& tracing,
                                                   const logger::Logger& logger,
                                                   std::string_view version_env);

}  // namespace pkg::tracing
