// Runs the service binary (or any program) as a child process for tests.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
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

// A long-running child whose standard output and error go to files; stopped
// (SIGTERM, then SIGKILL) when destroyed.
class ChildProcess {
 public:
  ChildProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
               const std::string& log_prefix);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool Running();
  std::string Stdout() const;
  std::string Stderr() const;
  void Stop();

 private:
  pid_t pid_ = -1;
  std::string out_path_, err_path_;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
int FreePort();

// Polls until 127.0.0.1:`port` accepts a TCP connection.
bool WaitForPort(int port, std::chrono::milliseconds timeout);

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& text);
// A fresh directory under the system's temporary folder.
std::string TempDir(const std::string& hint);

}  // namespace testsupport
