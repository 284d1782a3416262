// Test support: runs the built service binary with the project's one
// configuration template (deployments/local/config.yaml) and the values of
// the run given through environment overrides: a free port, the S3 server of
// the S3_TEST_* variables and an in-process platform stand-in, unless the
// test names its own.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "test/support/process.h"

namespace standin::testing {
class StandInServer;
}

namespace vexa::testing {

// True when the S3 server of scripts/test is announced by the S3_TEST_*
// variables; tests of the service binary skip without it.
bool PeersAvailable();

using testsupport::FreePort;

// Environment variables (name, value) given to the service; a later entry
// for a name replaces an earlier one.
using Env = std::vector<std::pair<std::string, std::string>>;

// What a test changes at the front of the configuration.
struct ServiceOptions {
  std::string level = "info";
  bool tls = false;
  std::string cert, key;             // with tls: each a file path or PEM text
  std::vector<std::string> origins;  // listen.http.security.corsAllowOrigin
};

// The path of the configuration template that every starter reads.
std::string ConfigTemplate();

// The overrides that serve on 127.0.0.1:`port` with JSON logs and the
// request ID in "X-Request-Id", as `options` say.
Env ServiceEnv(uint16_t port, const ServiceOptions& options = {});

class ServiceProcess {
 public:
  // Starts `binary` with -config <template> and `env` added to the
  // environment, after the test's own defaults (JSON logs at info level, the
  // S3 server of the S3_TEST_* variables, upload limits, names): `env`
  // replaces any of them. Unless `env` names the catalogue's hosts
  // (SERVICES_GRPC_API_VIDEO_SERVICE_HOSTS), the three gRPC peers are an
  // in-process platform stand-in of its own (see standin()). Standard output
  // and standard error go to files.
  static std::unique_ptr<ServiceProcess> Start(const std::string& binary, Env env = {});
  // Starts `binary` on a free port with ServiceEnv(port, `options`) and then
  // `env`, and waits until it accepts connections; listening() says whether
  // it did (when not, Stderr() says why).
  static std::unique_ptr<ServiceProcess> Listen(const std::string& binary,
                                                const ServiceOptions& options = {}, Env env = {});
  // Stops the process if it still runs and removes its files.
  ~ServiceProcess();

  // Waits until `port` accepts connections; false when the process exits or
  // the time passes first.
  bool WaitListening(uint16_t port, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Waits for the process to exit; its exit status, or nullopt on timeout or
  // when it was ended by a signal.
  std::optional<int> WaitExit(std::chrono::milliseconds limit = std::chrono::seconds(10));

  std::string Stdout() const { return child_->Stdout(); }
  std::string Stderr() const { return child_->Stderr(); }
  // Standard error split into lines.
  std::vector<std::string> StderrLines() const;

  // The port Listen chose (0 after Start), and whether the service came up.
  uint16_t port() const { return port_; }
  bool listening() const { return listening_; }

  // The process ID while the child has not been reaped, else -1.
  pid_t pid() const { return child_->pid(); }
  // The platform stand-in that the service talks to (null when the
  // configuration named its own peers).
  standin::testing::StandInServer* standin() const { return standin_.get(); }

 private:
  ServiceProcess() = default;
  std::string dir_;
  uint16_t port_ = 0;
  bool listening_ = false;
  std::unique_ptr<testsupport::ChildProcess> child_;
  std::shared_ptr<standin::testing::StandInServer> standin_;
};

}  // namespace vexa::testing
