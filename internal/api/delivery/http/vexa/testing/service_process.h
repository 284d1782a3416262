// Test support: runs the built service binary with a generated configuration
// and, unless the configuration names its own peers, with the S3 server of
// the S3_TEST_* variables and an in-process platform stand-in.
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

// What the front of a generated configuration says; the rest (peers) is
// added by ServiceProcess::Start.
struct ServiceOptions {
  std::string level = "info";
  bool tls = false;
  std::string cert, key;             // with tls: each a file path or PEM text
  std::vector<std::string> origins;  // listen.http.security.corsAllowOrigin
};

// A configuration that serves on 127.0.0.1:`port` with JSON logs and the
// request ID in "X-Request-Id", as `options` say.
std::string ServiceConfig(uint16_t port, const ServiceOptions& options = {});

class ServiceProcess {
 public:
  // Writes `config_yaml` to a temporary file and starts `binary` with
  // -config <file>, `env` added to the environment. Standard output and
  // standard error go to files. Unless `config_yaml` names its own peers
  // (it has an "infrastructure:" or "services:" section), the configuration
  // gets the S3 server of the S3_TEST_* variables and an in-process platform
  // stand-in of its own (see standin()), so that the service starts whole.
  // That configuration names application.upload_keys (seconds), so
  // APPLICATION_UPLOAD_KEYS in `env` chooses the form of upload keys.
  static std::unique_ptr<ServiceProcess> Start(
      const std::string& binary, const std::string& config_yaml,
      std::vector<std::pair<std::string, std::string>> env = {});
  // Starts `binary` on a free port with ServiceConfig(port, `options`) and
  // waits until it accepts connections; listening() says whether it did
  // (when not, Stderr() says why).
  static std::unique_ptr<ServiceProcess> Listen(
      const std::string& binary, const ServiceOptions& options = {},
      std::vector<std::pair<std::string, std::string>> env = {});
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
