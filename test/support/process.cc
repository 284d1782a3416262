/*
 * Starts programs for the tests with their output sent to files, waits for them by polling, and
 * holds small helpers for files, ports and time limits. Spawn is the common base of RunProcess,
 * which waits for the end and returns the output, and ChildProcess, which keeps a program running
 * beside the test. In both, stderr is searched for a sanitizer report once the process has been
 * reaped, and a find fails the current test. A ChildProcess holds a positive pid_ just as long as
 * its process still has to be reaped.
 */
#include "test/support/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace testsupport {

namespace {

// Later assignments win, so `extra` overrides inherited variables. An empty value stays as
// "NAME=", which sets the variable to empty rather than removing it. The split is at the first
// '=', so values may contain more of them.
std::vector<std::string> MergedEnvironment(const std::map<std::string, std::string>& extra) {
  std::map<std::string, std::string> all;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    size_t eq = kv.find('=');
    if (eq != std::string::npos) all[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : extra) all[k] = v;
  std::vector<std::string> out;
  for (const auto& [k, v] : all) out.push_back(k + "=" + v);
  return out;
}

// The pointers lead into the strings of `items`, which must outlive the result and stay unchanged.
// The closing null is the end mark that posix_spawn expects.
std::vector<char*> Pointers(std::vector<std::string>& items) {
  std::vector<char*> p;
  for (auto& s : items) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

pid_t Spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
            const std::string& out_path, const std::string& err_path) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Reading standard input gives the child an immediate end of file instead of the terminal of the
  // test run.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  std::vector<std::string> args = argv;
  std::vector<std::string> envs = MergedEnvironment(env);
  auto argp = Pointers(args);
  auto envp = Pointers(envs);
  pid_t pid = -1;
  // argv[0] has to be a path, as posix_spawn does not search PATH. It returns the error number
  // itself, hence strerror(rc) and not errno.
  int rc = posix_spawn(&pid, argp[0], &actions, nullptr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("spawn " + argv[0] + ": " + std::strerror(rc));
  return pid;
}

// A process ended by a signal has no exit status and yields -1.
int ExitCode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

bool CanConnect(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

}  // namespace

// A file that can't be opened gives an empty string, the same as an empty file.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const std::string& path, const std::string& text) {
  // The temporary stream is closed at the end of this statement, so the text is written out before
  // the caller starts a program that reads it.
  std::ofstream(path, std::ios::binary) << text;
}

std::string TempDir(const std::string& hint) {
  std::string tmpl = (std::filesystem::temp_directory_path() / (hint + "-XXXXXX")).string();
  // mkdtemp replaces the six X characters in place, so tmpl then holds the real name. Removing the
  // directory is left to the caller.
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

ProcessResult RunProcess(const std::vector<std::string>& argv,
                         const std::map<std::string, std::string>& env,
                         std::chrono::milliseconds timeout) {
  std::string dir = TempDir("run");
  std::string out = dir + "/out", err = dir + "/err";
  // Output goes to files and not to pipes, so a program that writes a lot can't block on a full
  // pipe while this function merely polls.
  pid_t pid = Spawn(argv, env, out, err);
  int status = 0;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  ProcessResult r;
  for (;;) {
    pid_t w = waitpid(pid, &status, WNOHANG);
    if (w == pid) {
      r.exit_code = ExitCode(status);
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      // Waits for the killed process, so that it leaves no zombie and its output files are final
      // when read below. exit_code keeps its initial value in this case.
      waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  r.out = ReadFile(out);
  r.err = ReadFile(err);
  std::filesystem::remove_all(dir);
  const std::string report = SanitizerReport(r.err);
  if (!report.empty()) ADD_FAILURE() << "sanitizer report of " << argv[0] << ":\n" << report;
  return r;
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv,
                           const std::map<std::string, std::string>& env,
                           const std::string& log_prefix)
    : out_path_(log_prefix + ".out"), err_path_(log_prefix + ".err") {
  pid_ = Spawn(argv, env, out_path_, err_path_);
}

ChildProcess::~ChildProcess() { Stop(); }

bool ChildProcess::Running() {
  if (pid_ <= 0) return false;
  int status;
  // A successful waitpid also reaps the process, and its number may then be reused. Reaped clears
  // pid_ so that no later call signals or waits for a stranger.
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    Reaped();
    return false;
  }
  return true;
}

// An empty result has three causes: the limit passed, a signal ended the process, or it had
// already been reaped, for example by Running. The state is read before the deadline is tested, so
// a limit of 0 still looks once.
std::optional<int> ChildProcess::WaitExit(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (pid_ > 0) {
    int status;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      Reaped();
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      return std::nullopt;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::nullopt;
}

bool ChildProcess::WaitListening(uint16_t port, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (CanConnect(port)) return true;
    // Gives up early when the process has ended instead of using up the whole limit.
    if (!Running()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

void ChildProcess::Stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  // 2 s to end (the leak check of an instrumented build runs at exit).
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::duration<double>(2.0 * TimeScale());
  while (std::chrono::steady_clock::now() < deadline) {
    int status;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      Reaped();
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  Reaped();
}

void ChildProcess::Reaped() {
  pid_ = -1;
  // Read after the process is gone, so a report written during its exit is complete.
  const std::string report = SanitizerReport(Stderr());
  if (!report.empty()) ADD_FAILURE() << "sanitizer report of a child process:\n" << report;
}

std::string ChildProcess::Stdout() const { return ReadFile(out_path_); }
std::string ChildProcess::Stderr() const { return ReadFile(err_path_); }

std::string SanitizerReport(const std::string& output) {
  static constexpr const char* kMarkers[] = {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer",
                                             "runtime error: ", "WARNING: ThreadSanitizer",
                                             "ERROR: ThreadSanitizer"};
  size_t first = std::string::npos;
  // npos is the largest size_t, so a marker that is not found never wins the minimum.
  for (const char* marker : kMarkers) first = std::min(first, output.find(marker));
  if (first == std::string::npos) return "";
  // From the start of the line that holds the first marker.
  const size_t line = output.rfind('\n', first);
  // In "ok\n==7==ERROR: AddressSanitizer" the marker is at 8 and the newline before it at 2, so
  // the report starts at 3, with "==7==".
  return output.substr(line == std::string::npos ? 0 : line + 1);
}

double TimeScale() {
  const char* text = std::getenv("TEST_TIME_SCALE");
  if (text == nullptr) return 1.0;
  char* end = nullptr;
  const double scale = std::strtod(text, &end);
  // Accepts a number that fills the whole text and is at least 1: "4" gives 4, while "4x", "0.5"
  // and an empty text give 1. Limits can therefore be stretched but not shortened.
  return end != text && *end == '\0' && scale >= 1.0 ? scale : 1.0;
}

std::chrono::milliseconds Scaled(std::chrono::milliseconds d) {
  // The cast drops fractions: 25 ms at a scale of 1.5 becomes 37 ms.
  return std::chrono::duration_cast<std::chrono::milliseconds>(d * TimeScale());
}

uint16_t FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 makes the kernel choose, and getsockname reads the choice back. The socket is closed
  // before returning so that another process can bind the port; nothing reserves it from then on.
  a.sin_port = 0;
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// Unlike ChildProcess::WaitListening, this watches no process, so it waits out the full timeout if
// the server has died.
bool WaitForPort(uint16_t port, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (CanConnect(port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

bool WaitForPortClosed(uint16_t port, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!CanConnect(port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// A final newline adds no empty line, but blank lines inside are kept: "a\n\nb\n" gives "a", ""
// and "b", and an empty text gives no lines.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

}  // namespace testsupport
