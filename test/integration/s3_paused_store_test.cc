// The repository against a store that accepts connections and then says
// nothing: the real S3 server behind a relay process that the test pauses
// with SIGSTOP. Every call ends at its time limit, or earlier when the caller
// hangs up. Skipped without the S3_TEST_* variables.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "configs/config.h"
#include "internal/api/repositories/s3/init.h"
#include "internal/api/repositories/s3/repository.h"
#include "pkg/core/uuid.h"
#include "test/support/s3_env.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The relay program, started by this test and paused or resumed by its PID.
class Relay {
 public:
  explicit Relay(const std::string& upstream) {
    const std::string host = upstream.substr(0, upstream.find(':'));
    const std::string port = upstream.substr(upstream.find(':') + 1);
    int out[2];
    if (pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string program = TCP_RELAY_BIN;
    char* argv[] = {program.data(), const_cast<char*>(host.c_str()),
                    const_cast<char*>(port.c_str()), nullptr};
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    char line[16] = {};
    if (pid_ > 0 && read(out[0], line, sizeof line - 1) > 0) port_ = std::atoi(line);
    close(out[0]);
  }
  ~Relay() {
    if (pid_ <= 0) return;
    kill(pid_, SIGCONT);
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  bool ok() const { return pid_ > 0 && port_ > 0; }
  std::string endpoint() const { return "127.0.0.1:" + std::to_string(port_); }
  void Pause() { kill(pid_, SIGSTOP); }
  void Resume() { kill(pid_, SIGCONT); }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

class PausedStore : public ::testing::Test {
 protected:
  void SetUp() override {
    auto env = testsupport::ReadS3TestEnv();
    if (!env) GTEST_SKIP() << "S3_TEST_ENDPOINT and friends are not set; run scripts/test";
    env_ = *env;
    relay_ = std::make_unique<Relay>(env_.endpoint);
    ASSERT_TRUE(relay_->ok());
    pkg::config::S3 s3{.Host = relay_->endpoint(),
                       .AccessKey = env_.access_key,
                       .SecretKey = env_.secret_key,
                       .BucketName = env_.bucket};
    // The service's settings with shorter limits, so that the test is quick.
    auto first = repositories::s3::S3ClientOptions(s3);
    auto second = repositories::s3::S3ClientV2Options(true, s3);
    for (auto* o : {&first, &second}) {
      o->request_timeout = 1s;
      o->complete_timeout = 3s;
    }
    auto a = repositories::s3::Client::New(first);
    auto b = repositories::s3::Client::New(second);
    ASSERT_TRUE(a && b);
    repo_ = repositories::s3::NewS3Repository(configs::New(), *a, *b, s3.BucketName,
                                              pkg::logger::Logger());
    key_ = "it-" + pkg::NewUuidString() + "/paused.mp4";
  }

  // Aborts the test's upload straight on the store (not through the relay,
  // whose queue of stale connections may still be draining).
  void Cleanup(const std::string& upload_id) {
    pkg::config::S3 direct{.Host = env_.endpoint,
                           .AccessKey = env_.access_key,
                           .SecretKey = env_.secret_key,
                           .BucketName = env_.bucket};
    auto client = repositories::s3::Client::New(repositories::s3::S3ClientV2Options(true, direct));
    if (client) (void)(*client)->AbortMultipartUpload(ctx_, direct.BucketName, key_, upload_id);
  }

  testsupport::S3TestEnv env_;
  std::unique_ptr<Relay> relay_;
  std::shared_ptr<repositories::S3Repository> repo_;
  std::string key_;
  pkg::Context ctx_ = pkg::Context::Background();
};

// Runs `call` and returns how long it took; it must fail.
template <class Call>
Clock::duration FailureTime(Call call) {
  const auto start = Clock::now();
  const bool ok = call();
  const auto took = Clock::now() - start;
  EXPECT_FALSE(ok);
  return took;
}

TEST_F(PausedStore, EveryCallEndsAtItsLimit) {
  auto id = repo_->CreateMultipartUpload(ctx_, key_, "video/mp4", {});
  ASSERT_TRUE(id.has_value()) << id.error().Text();
  relay_->Pause();

  struct Case {
    std::string name;
    std::function<bool()> call;
    Clock::duration at_least, below;
  } cases[] = {
      {"create", [&] { return repo_->CreateMultipartUpload(ctx_, key_, "", {}).has_value(); }, 1s,
       3s},
      {"list parts", [&] { return repo_->GetUploadedParts(ctx_, key_, *id).has_value(); }, 1s, 3s},
      {"abort", [&] { return repo_->AbortMultipartUpload(ctx_, key_, *id).has_value(); }, 1s, 3s},
      {"object check", [&] { return repo_->ObjectExists(ctx_, key_).has_value(); }, 1s, 3s},
      {"upload listing", [&] { return repo_->ListMultipartUploads(ctx_, key_).has_value(); }, 1s,
       3s},
      // Completing has the longer limit: the store assembles the object.
      {"complete",
       [&] {
         return repo_
             ->CompleteMultipartUpload(ctx_, key_, *id, {{.ETag = "\"e\"", .PartNumber = 1}})
             .has_value();
       },
       3s, 6s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto took = FailureTime(c.call);
    EXPECT_GE(took, c.at_least);
    EXPECT_LT(took, c.below);
  }

  relay_->Resume();
  Cleanup(*id);
}

TEST_F(PausedStore, HangUpCancelsEarlier) {
  auto id = repo_->CreateMultipartUpload(ctx_, key_, "video/mp4", {});
  ASSERT_TRUE(id.has_value()) << id.error().Text();
  relay_->Pause();
  auto [ctx, cancel] = ctx_.WithCancel();
  std::thread hang_up([cancel = cancel] {
    std::this_thread::sleep_for(200ms);
    cancel();
  });
  auto took = FailureTime([&] {
    return repo_->CompleteMultipartUpload(ctx, key_, *id, {{.ETag = "\"e\"", .PartNumber = 1}})
        .has_value();
  });
  hang_up.join();
  EXPECT_LT(took, 1s);
  relay_->Resume();
  Cleanup(*id);
}

}  // namespace
