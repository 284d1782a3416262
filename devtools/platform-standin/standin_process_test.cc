// The stand-in as a process: the local seed's token works, the inspection
// commands show what was received, and SIGTERM ends it cleanly.
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "api_video/api_video.grpc.pb.h"

extern char** environ;

namespace standin {
namespace {

std::string RunCommand(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

TEST(StandInProcess, ServesTheLocalSeed) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("standin-test-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string port_file = (dir / "port").string();
  std::vector<std::string> args = {STANDIN_BINARY, "-seed",      LOCAL_SEED, "-listen",
                                   "127.0.0.1:0",  "-port-file", port_file};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, STANDIN_BINARY, nullptr, nullptr, argv.data(), environ), 0);
  // Ends the process on every exit path of the test.
  struct Reaper {
    pid_t pid;
    int status = -1;
    int Stop() {
      if (pid > 0) {
        kill(pid, SIGTERM);
        waitpid(pid, &status, 0);
        pid = 0;
      }
      return status;
    }
    ~Reaper() { Stop(); }
  } reaper{pid};

  std::string port;
  for (int i = 0; i < 100 && port.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::ifstream(port_file) >> port;
  }
  ASSERT_FALSE(port.empty()) << "the stand-in did not start";
  const std::string address = "127.0.0.1:" + port;

  {
    auto api =
        api_video::Api::NewStub(grpc::CreateChannel(address, grpc::InsecureChannelCredentials()));
    grpc::ClientContext ctx;
    ctx.AddMetadata("x-request-id", "process-test-1");
    api_video::GetUserIDByTokenRequest req;
    req.set_token("local-dev-token");
    api_video::GetUserIDByTokenResponse resp;
    auto status = api->GetUserIDByToken(&ctx, req, &resp);
    ASSERT_TRUE(status.ok()) << status.error_message();
    EXPECT_EQ(resp.user_id(), "6d1f0c8a-3b2e-4f5a-9c7d-1e2f3a4b5c6d");
  }

  const std::string calls = RunCommand(std::string(STANDIN_BINARY) + " calls " + address);
  EXPECT_NE(calls.find("\"/api_video.Api/GetUserIDByToken\""), std::string::npos) << calls;
  EXPECT_NE(calls.find("process-test-1"), std::string::npos) << calls;
  const std::string dump = RunCommand(std::string(STANDIN_BINARY) + " dump " + address);
  EXPECT_NE(dump.find("Alice's channel"), std::string::npos) << dump;

  const int wstatus = reaper.Stop();
  EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0) << "status " << wstatus;
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace standin
