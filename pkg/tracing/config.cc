/*
 * Builds a tracing Config by seeding it with the three texts, running the options over it and
 * validating what they leave behind.
 */
#include "pkg/tracing/config.h"

#include "pkg/core/format.h"

namespace pkg::tracing {

ConfigOption WithTags(const std::map<std::string, std::string>& tags) {
  // Captured by value, so the option can outlive the caller's map.
  return [tags](Config& c) {
    for (const auto& [k, v] : tags) c.Tags.emplace_back(k, v);
  };
}

Result<Config> NewConfig(std::string_view service_name, std::string_view environment,
                         std::string_view agent_host, std::span<const ConfigOption> options) {
  Config c;
  c.ServiceName.assign(service_name);
  c.Environment.assign(environment);
  c.AgentHost.assign(agent_host);
  // Goes in before the options, so a WithTags entry for the same key comes later and wins.
  c.Tags.emplace_back("service.environment", c.Environment);
  for (const auto& opt : options) {
    if (opt) opt(c);
  }
  const char* problem = nullptr;
  if (c.ServiceName.empty()) {
    problem = "empty service name";
  } else if (c.Environment.empty()) {
    problem = "empty environment";
  } else if (c.AgentHost.empty()) {
    problem = "empty host";
  }
  if (problem != nullptr) return Fail(Errorf("validating config: %w", Error(problem)));
  return c;
}

}  // namespace pkg::tracing
