// Test support: an in-process platform stand-in on a loopback port.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/any.pb.h>

#include "devtools/platform-standin/standin.h"
#include "pkg/config/common.h"

namespace standin::testing {

// A seed with fixed IDs, shared by the tests of the platform clients.
struct Ids {
  static constexpr const char* kToken = "token-alice";
  static constexpr const char* kTokenBob = "token-bob";
  static constexpr const char* kTokenAdmin = "token-admin";
  static constexpr const char* kTokenCarol = "token-carol";  // a user with no rights at all
  static constexpr const char* kAlice = "0b6f1c2e-5a7d-4c3b-9e8f-1a2b3c4d5e6f";
  static constexpr const char* kBob = "7c1d2e3f-4a5b-4c6d-8e9f-0a1b2c3d4e5f";
  static constexpr const char* kAdmin = "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d";
  static constexpr const char* kCarol = "ca401000-1234-4567-89ab-cdef01234567";
  static constexpr const char* kOrg = "3e2d1c0b-9a8f-4e7d-8c6b-5a4f3e2d1c0b";
  static constexpr const char* kChannel = "c0ffee00-1111-4222-8333-444455556666";
  static constexpr const char* kRecord = "dec0de00-aaaa-4bbb-8ccc-ddddeeeeffff";
  static constexpr const char* kPlaylist = "5ca1ab1e-0000-4111-8222-333344445555";
};

// The seed text behind Ids.
std::string TestSeed();

// A stand-in serving TestSeed() (or `seed`) on 127.0.0.1 with a free port.
class StandInServer {
 public:
  explicit StandInServer(
      const std::string& seed = TestSeed(),
      std::shared_ptr<::grpc::ServerCredentials> credentials = ::grpc::InsecureServerCredentials());

  std::string address() const { return running_.address(); }
  StandIn& standin() { return *running_.standin; }
  // A plaintext client entry with this server as its one host.
  pkg::config::GRPCClient Entry() const;

  // The calls received for `method` ("/api_video.Api/GetRecord"), oldest first.
  std::vector<platform_standin::ReceivedCall> Calls(const std::string& method = {}) const;
  // The request of the last call of `method`, unpacked into M.
  template <class M>
  M LastRequest(const std::string& method) const {
    M out;
    auto calls = Calls(method);
    if (!calls.empty()) calls.back().request().UnpackTo(&out);
    return out;
  }
  // Makes the next calls of `method` answer `code` with `message` (times 0:
  // until replaced), after `delay_ms`.
  void Inject(const std::string& method, int code, const std::string& message,
              unsigned delay_ms = 0, unsigned times = 0);

 private:
  Running running_;
};

// The stand-in binary run as a child process on a free loopback port, so that
// a test can pause it (SIGSTOP) like a peer that stops answering. The
// process is stopped (SIGCONT, SIGTERM, waited for) when this is destroyed.
class StandInProcess {
 public:
  // Starts `binary` with `seed_file`; throws when it does not come up.
  StandInProcess(const std::string& binary, const std::string& seed_file);
  ~StandInProcess();
  StandInProcess(const StandInProcess&) = delete;
  StandInProcess& operator=(const StandInProcess&) = delete;

  std::string address() const { return address_; }
  void Pause() const;   // SIGSTOP
  void Resume() const;  // SIGCONT

 private:
  void Stop();

  int pid_ = 0;
  std::string dir_;
  std::string address_;
};

// Metadata value of `key` in a received call, or empty.
std::string MetadataValue(const platform_standin::ReceivedCall& call, const std::string& key);

}  // namespace standin::testing
