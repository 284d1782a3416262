// Test support: programs run as child processes, free loopback ports, files.
// The one home of these helpers for every test of the project.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

struct ProcessResult {
  int exit_code = -1;  // -1 when killed by a signal or timed out
  std::string out;     // standard output
  std::string err;     // standard error
};

// Runs `argv` to completion with `env` added to (or replacing entries of) the
// current environment; kills it after `timeout`.
ProcessResult RunProcess(const std::vector<std::string>& argv,
                         const std::map<std::string, std::string>& env = {},
                         std::chrono::milliseconds timeout = std::chrono::seconds(20));

// A long-running child whose standard input is /dev/null and whose standard
// output and error go to the files `log_prefix`.out and `log_prefix`.err;
// stopped (SIGTERM, then SIGKILL) when destroyed. Throws when it cannot be
// started. Once the child has ended, a sanitizer report in its standard error
// fails the running test (see SanitizerReport).
class ChildProcess {
 public:
  ChildProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
               const std::string& log_prefix);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The process ID, -1 once the child has been reaped.
  pid_t pid() const { return pid_; }
  bool Running();
  // Waits for the child to exit: its exit status, or nothing when it was
  // ended by a signal, had already been reaped, or `limit` passed first.
  std::optional<int> WaitExit(std::chrono::milliseconds limit);
  // Polls until 127.0.0.1:`port` accepts a connection: false when the child
  // exits or `limit` passes first.
  bool WaitListening(uint16_t port, std::chrono::milliseconds limit);
  std::string Stdout() const;
  std::string Stderr() const;
  void Stop();

 private:
  // The child has been reaped: `pid_` becomes -1 and a sanitizer report in its
  // standard error fails the test.
  void Reaped();

  pid_t pid_ = -1;
  std::string out_path_, err_path_;
};

// The sanitizer reports (AddressSanitizer, LeakSanitizer,
// UndefinedBehaviorSanitizer, ThreadSanitizer) in a program's output, from the
// first one on; empty when there is none. In the instrumented test builds a
// child's report reaches only the child's standard error, and a leak report
// only changes the exit status of a child that tests stop with a signal.
std::string SanitizerReport(const std::string& output);

// How much longer than usual a test may wait for the programs it starts:
// TEST_TIME_SCALE (scripts/test sets it for the sanitizer builds, whose
// programs run several times slower), 1 when unset or not a number >= 1.
double TimeScale();
// `d` stretched by TimeScale(): the bound of a test that waits on time.
std::chrono::milliseconds Scaled(std::chrono::milliseconds d);

// A TCP port on 127.0.0.1 that was free a moment ago (bound once, then
// released).
uint16_t FreePort();

// Polls until 127.0.0.1:`port` accepts a TCP connection.
bool WaitForPort(uint16_t port, std::chrono::milliseconds timeout);
// Polls until 127.0.0.1:`port` refuses connections (its listening socket
// has closed).
bool WaitForPortClosed(uint16_t port, std::chrono::milliseconds timeout);

// Text split at line breaks; a last line without a break is kept.
std::vector<std::string> SplitLines(const std::string& text);

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& text);
// A fresh directory under the system's temporary folder.
std::string TempDir(const std::string& hint);

}  // namespace testsupport
