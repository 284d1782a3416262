/*
 * Turns the tracing configuration into a running tracer and ties its shutdown to the lifetime of
 * the returned object. Settings are built first, then the error handler is set, then the tracer is
 * created; a failure at either building step is logged and returned.
 */
#include "pkg/tracing/startup.h"

#include <map>
#include <string>

#include "pkg/tracing/config.h"
#include "pkg/tracing/sampler.h"
#include "pkg/tracing/setup.h"

namespace pkg::tracing {

TracingShutdown& TracingShutdown::operator=(TracingShutdown&& o) noexcept {
  if (this != &o) {
    // Runs before the members are replaced, so a failure of the old provider is still logged
    // through the old logger.
    Shutdown();
    provider_ = std::move(o.provider_);
    logger_ = std::move(o.logger_);
  }
  return *this;
}

void TracingShutdown::Shutdown() {
  // Emptying provider_ first makes a repeated call, or the destructor after an explicit call,
  // return at the next line.
  auto provider = std::exchange(provider_, nullptr);
  if (!provider) return;
  if (auto st = provider->Shutdown(); !st) logger_.Errorf("%s", st.error());
}

Result<TracingShutdown> StartTracing(const config::Tracing& tracing, const logger::Logger& logger,
                                     std::string_view version_env) {
  if (!tracing.IsEnabled) return TracingShutdown();

  std::string version(version_env.empty() ? std::string_view(tracing.ApplicationName)
                                          : version_env);
  auto cfg = NewConfig(tracing.ApplicationName, version, tracing.Host,
                       WithTags(std::map<std::string, std::string>{{"service.version", version}}));
  if (!cfg) {
    logger.Errorf("%s", cfg.error());
    return Fail(cfg.error());
  }

  // Set before NewTracer so that errors reported while it runs already reach this logger. The
  // logger is captured by copy because the handler outlives this call.
  SetErrorHandler([logger](const Error& e) { logger.Errorf("%s", e); });
  auto tracer = NewTracer(Context::Background(), std::move(*cfg),
                          ParentBased(TraceIDRatioBased(tracing.SamplerTraceIDRatioBased)));
  if (!tracer) {
    logger.Errorf("%s", tracer.error());
    return Fail(tracer.error());
  }
  logger.Infof("Tracing enabled");
  return TracingShutdown(std::move(tracer->provider), logger);
}

}  // namespace pkg::tracing
