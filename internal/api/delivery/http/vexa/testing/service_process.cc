#include "internal/api/delivery/http/vexa/testing/service_process.h"

#include "devtools/platform-standin/testing/fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

extern char** environ;

namespace vexa::testing {

namespace fs = std::filesystem;

uint16_t FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

namespace {

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool CanConnect(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

std::string EnvOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : fallback;
}

// Configuration sections that point the service at its peers.
std::string PeersYaml(const std::string& standin_address) {
  std::string hosts = "[\"" + standin_address + "\"]";
  return "infrastructure:\n"
         "  s3:\n"
         "    main:\n"
         "      host: " + EnvOr("S3_TEST_ENDPOINT", "") + "\n"
         "      accessKey: \"" + EnvOr("S3_TEST_ACCESS_KEY", "") + "\"\n"
         "      secretKey: \"" + EnvOr("S3_TEST_SECRET_KEY", "") + "\"\n"
         "      bucketName: " + EnvOr("S3_TEST_BUCKET", "") + "\n"
         "services:\n"
         "  grpc:\n"
         "    client_api: {hosts: " + hosts + ", requestTimeOut: 5s}\n"
         "    api_video_service: {hosts: " + hosts + "}\n"
         "    audit_service: {hosts: " + hosts + "}\n"
         "application:\n"
         "  hls_delivery_domain: https://cdn.test\n"
         "  records_s3_id: s3-test\n"
         "  force_path_style: true\n"
         "  download_stuff: {max_logo_size: 1048576, max_banner_size: 2097152, "
         "max_preview_size: 2097152}\n";
}

}  // namespace

bool PeersAvailable() { return !EnvOr("S3_TEST_ENDPOINT", "").empty(); }

std::unique_ptr<ServiceProcess> ServiceProcess::Start(
    const std::string& binary, const std::string& config_yaml,
    std::vector<std::pair<std::string, std::string>> env) {
  auto p = std::unique_ptr<ServiceProcess>(new ServiceProcess());
  char tmpl[] = "/tmp/service-test-XXXXXX";
  p->dir_ = mkdtemp(tmpl);
  const std::string config = p->dir_ + "/config.yaml";
  std::string yaml = config_yaml;
  if (yaml.find("\ninfrastructure:") == std::string::npos &&
      yaml.find("\nservices:") == std::string::npos) {
    p->standin_ = std::make_shared<standin::testing::StandInServer>();
    if (!yaml.empty() && yaml.back() != '\n') yaml.push_back('\n');
    yaml += PeersYaml(p->standin_->address());
  }
  std::ofstream(config) << yaml;

  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
  for (auto& [k, v] : env) env_text.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, (p->dir_ + "/stdout").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, (p->dir_ + "/stderr").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::string arg0 = binary, arg1 = "-config", arg2 = config;
  char* argv[] = {arg0.data(), arg1.data(), arg2.data(), nullptr};
  if (posix_spawn(&p->pid_, binary.c_str(), &actions, nullptr, argv, envp.data()) != 0) {
    p->pid_ = -1;
    p->exited_ = true;
  }
  posix_spawn_file_actions_destroy(&actions);
  return p;
}

ServiceProcess::~ServiceProcess() {
  if (!exited_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

bool ServiceProcess::WaitListening(uint16_t port, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (CanConnect(port)) return true;
    int status;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      exited_ = true;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::optional<int> ServiceProcess::WaitExit(std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    int status;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      exited_ = true;
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::nullopt;
}

std::string ServiceProcess::Stdout() const { return Slurp(dir_ + "/stdout"); }
std::string ServiceProcess::Stderr() const { return Slurp(dir_ + "/stderr"); }

std::vector<std::string> ServiceProcess::StderrLines() const {
  std::vector<std::string> lines;
  std::string all = Stderr();
  size_t start = 0;
  while (start < all.size()) {
    size_t nl = all.find('\n', start);
    if (nl == std::string::npos) nl = all.size();
    lines.push_back(all.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

}  // namespace vexa::testing
