#include "devtools/platform-standin/testing/fixture.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "pkg/core/format.h"

namespace standin::testing {

// Bob edits Alice's channel, moderates her record and owns the playlist in that channel, while
// Carol appears only as a user with a token. Tests of access rights depend on these links.
std::string TestSeed() {
  // The placeholders are filled by position, so a line added or moved in the text needs the same
  // change in the argument list. Swapping two IDs could still give a seed that parses.
  return pkg::Sprintf(R"(
tokens:
  %s: %s
  %s: %s
  %s: %s
  %s: %s
organizations:
  - id: %s
    name: Acme
    description: The test organisation
    created_at: "2023-05-06T07:08:09Z"
    domains: [acme.example]
    groups:
      - {id: g1, name: editors}
      - {id: g2, name: viewers}
users:
  - id: %s
    login: alice
    name: Alice Example
    initials: AE
    avatar_http_path: /avatars/alice.png
    domain_id: d-1
    email: alice@acme.example
    roles: [user, editor]
    organization: %s
  - id: %s
    login: bob
    name: Bob Loner
    roles: [user]
  - id: %s
    login: root
    roles: [admin]
  - id: %s
    login: carol
    roles: [user]
channels:
  - id: %s
    owner: %s
    editors: [%s]
    name: Alice's channel
    organization: %s
records:
  - id: %s
    owner: %s
    moderators: [%s, %s]
    name: talk.mp4
    s3_dir_path: records/talk
    s3_id: store-1
playlists:
  - id: %s
    owner: %s
    channel: %s
    name: Talks
    created_at: "2024-02-03T04:05:06.123456789Z"
    records_counter: 7
)",
                      Ids::kToken, Ids::kAlice, Ids::kTokenBob, Ids::kBob, Ids::kTokenAdmin,
                      Ids::kAdmin, Ids::kTokenCarol, Ids::kCarol, Ids::kOrg, Ids::kAlice, Ids::kOrg,
                      Ids::kBob, Ids::kAdmin, Ids::kCarol, Ids::kChannel, Ids::kAlice, Ids::kBob,
                      Ids::kOrg, Ids::kRecord, Ids::kAlice, Ids::kBob, Ids::kAdmin, Ids::kPlaylist,
                      Ids::kBob, Ids::kChannel);
}

StandInServer::StandInServer(const std::string& seed,
                             std::shared_ptr<::grpc::ServerCredentials> credentials) {
  auto parsed = ParseSeed(seed);
  if (!parsed) throw std::runtime_error(parsed.error().Text());
  auto running =
      Serve(std::make_unique<StandIn>(std::move(*parsed), Options{}), "127.0.0.1:0", credentials);
  if (!running) throw std::runtime_error(running.error().Text());
  running_ = std::move(*running);
}

StandInProcess::StandInProcess(const std::string& binary, const std::string& seed_file) {
  // A writable array, because mkdtemp replaces the X's in place with the name it created.
  char tmpl[] = "/tmp/standin-process.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  const std::string port_file = dir_ + "/port";
  std::vector<std::string> args = {binary,        "-seed",      seed_file, "-listen",
                                   "127.0.0.1:0", "-port-file", port_file};
  std::vector<char*> argv;
  // These pointers refer to the strings in `args`, which must stay unchanged until posix_spawn has
  // returned.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, binary.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
    throw std::runtime_error("cannot start " + binary);
  }
  // Stays 0 until the spawn has succeeded, and Stop relies on that: kill with pid 0 would signal
  // the test's whole process group.
  pid_ = pid;
  std::string port;
  // Waits up to 200 times 25 ms, about 5 seconds, for the child to write its port.
  for (int i = 0; i < 200 && port.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    std::ifstream(port_file) >> port;
  }
  if (port.empty()) {
    // Called by hand because the destructor does not run for an object whose constructor throws.
    Stop();
    throw std::runtime_error("the stand-in process did not start");
  }
  address_ = "127.0.0.1:" + port;
}

StandInProcess::~StandInProcess() { Stop(); }

// Clears `pid_` and `dir_` once each is dealt with, so a second call does nothing.
void StandInProcess::Stop() {
  if (pid_ > 0) {
    // Must come with the SIGTERM: a paused process does not act on that signal until it is
    // continued, and waitpid would block.
    kill(pid_, SIGCONT);
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }
  if (!dir_.empty()) {
    // Passing an error_code keeps a failed removal from throwing, which matters because the
    // destructor runs this.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
    dir_.clear();
  }
}

void StandInProcess::Pause() const {
  // kill returns once the signal is sent, perhaps before the process has stopped, hence the
  // polling below.
  kill(pid_, SIGSTOP);
  // Returns once the process is seen stopped ("T" in its stat line).
  const std::string stat = "/proc/" + std::to_string(pid_) + "/stat";
  for (int i = 0; i < 400; ++i) {
    std::string line;
    std::getline(std::ifstream(stat), line);
    // The process name stands in parentheses and may itself hold spaces or ")", so the last ")" is
    // the one to find. In "42 (a b) T 1" it is at index 7, and the state letter is at 9.
    const size_t paren = line.rfind(')');
    if (paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] == 'T') return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}
void StandInProcess::Resume() const { kill(pid_, SIGCONT); }

pkg::config::GRPCClient StandInServer::Entry() const {
  pkg::config::GRPCClient entry;
  entry.Hosts = {address()};
  entry.RequestTimeOut = std::chrono::seconds(5);
  return entry;
}

std::vector<platform_standin::ReceivedCall> StandInServer::Calls(const std::string& method) const {
  auto reply = running_.standin->Calls(method);
  // Copies the entries out, so the result is a snapshot that later calls do not change.
  return {reply.calls().begin(), reply.calls().end()};
}

void StandInServer::Inject(const std::string& method, int code, const std::string& message,
                           unsigned delay_ms, unsigned times) {
  platform_standin::Injection rule;
  rule.set_method(method);
  rule.set_code(code);
  rule.set_message(message);
  rule.set_delay_ms(delay_ms);
  rule.set_times(times);
  // Goes straight to the object rather than through the Control service, so no client is needed.
  running_.standin->Inject(rule);
}

std::string MetadataValue(const platform_standin::ReceivedCall& call, const std::string& key) {
  for (const auto& md : call.metadata()) {
    // The first match wins when a key is repeated. A missing key and an empty value look the same
    // to the caller.
    if (md.key() == key) return md.value();
  }
  return {};
}

}  // namespace standin::testing
