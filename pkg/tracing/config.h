// Settings of the tracing library: what NewConfig fills and checks, and what
// the tracer constructor (pkg/tracing/setup.h) builds from them.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/core/error.h"

namespace pkg::tracing {

// TLS towards the collector. Without it the connection is plaintext.
struct TLSConfig {
  std::string RootCertsPEM;  // trusted roots; empty uses the system's
  std::string CertPEM;       // client certificate chain, optional
  std::string KeyPEM;        // its private key
};

struct Config {
  std::string ServiceName;
  std::string Environment;
  std::string AgentHost;
  int AgentPort = 4317;
  int MaxQueueSize = 2048;
  std::chrono::milliseconds BatchTimeout{5000};
  std::chrono::milliseconds ExportTimeout{30000};
  int MaxExportBatchSize = 512;
  std::shared_ptr<const tracing::TLSConfig> TLSConfig;
  // Resource attributes, in order; a later entry wins over an earlier one
  // with the same key.
  std::vector<std::pair<std::string, std::string>> Tags;
};

// Applied to the settings after the defaults.
using ConfigOption = std::function<void(Config&)>;

// Appends one text resource attribute per entry, in the map's order.
ConfigOption WithTags(const std::map<std::string, std::string>& tags);

// Fills the settings from the three texts and the defaults, with Tags
// holding "service.environment" = environment, applies the options in order,
// then checks them. Errors (in this order of checking):
//   "validating config: empty service name"
//   "validating config: empty environment"
//   "validating config: empty host"
Result<Config> NewConfig(std::string_view service_name, std::string_view environment,
                         std::string_view agent_host, std::span<const ConfigOption> options);

template <class... O>
Result<Config> NewConfig(std::string_view service_name, std::string_view environment,
                         std::string_view agent_host, O&&... options) {
  const ConfigOption list[] = {ConfigOption(std::forward<O>(options))..., ConfigOption()};
  return NewConfig(service_name, environment, agent_host,
                   std::span<const ConfigOption>(list, sizeof...(O)));
}

}  // namespace pkg::tracing
