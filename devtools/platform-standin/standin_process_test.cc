// The stand-in as a process: the local seed's token works, the inspection
// commands show what was received, and SIGTERM ends it cleanly.
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "api_video/api_video.grpc.pb.h"

#include "test/support/process.h"

namespace standin {
namespace {

// Standard output of the stand-in binary run with `args`.
std::string RunStandIn(const std::vector<std::string>& args) {
  // The binary's own path goes first, as argv[0]. Only standard output is returned, so a command
  // that fails shows up as missing text in the caller's checks.
  std::vector<std::string> argv = {STANDIN_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  return testsupport::RunProcess(argv).out;
}

TEST(StandInProcess, ServesTheLocalSeed) {
  const std::string dir = testsupport::TempDir("standin-test");
  const std::string port_file = dir + "/port";
  // Port 0 lets the kernel pick a free port, and the port file is how the test learns which one it
  // got.
  testsupport::ChildProcess standin(
      {STANDIN_BINARY, "-seed", LOCAL_SEED, "-listen", "127.0.0.1:0", "-port-file", port_file}, {},
      dir + "/standin");

  std::string port;
  // Looks up to 100 times, 50 ms apart, so about 5 seconds. A file that is missing or still empty
  // leaves `port` empty and the loop goes on.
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
    // The same ID is searched for in the output of `calls` below, which shows that metadata is
    // logged along with the method.
    ctx.AddMetadata("x-request-id", "process-test-1");
    api_video::GetUserIDByTokenRequest req;
    req.set_token("local-dev-token");
    api_video::GetUserIDByTokenResponse resp;
    auto status = api->GetUserIDByToken(&ctx, req, &resp);
    ASSERT_TRUE(status.ok()) << status.error_message();
    EXPECT_EQ(resp.user_id(), "6d1f0c8a-3b2e-4f5a-9c7d-1e2f3a4b5c6d");
  }

  const std::string calls = RunStandIn({"calls", address});
  EXPECT_NE(calls.find("\"/api_video.Api/GetUserIDByToken\""), std::string::npos) << calls;
  EXPECT_NE(calls.find("process-test-1"), std::string::npos) << calls;
  const std::string dump = RunStandIn({"dump", address});
  EXPECT_NE(dump.find("Alice's channel"), std::string::npos) << dump;

  // An exit code of 0 shows that the process handled the signal, since SIGTERM's default action
  // would kill it instead. The directory goes only after the wait, as the child was given paths
  // inside it.
  kill(standin.pid(), SIGTERM);
  EXPECT_EQ(standin.WaitExit(std::chrono::seconds(10)), 0) << standin.Stderr();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace standin
