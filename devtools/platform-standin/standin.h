// The platform stand-in: one gRPC server that plays the video catalogue
// (api_video.Api), the clients directory (proto.ApiClients) and the audit
// service (st_audit_service.AuditService) from a seed, for local runs and
// tests. It keeps what it is sent, logs every call with its metadata, and
// answers the inspection and failure-injection service platform_standin.Control.
#pragma once

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/server_context.h>
#include <grpcpp/support/server_callback.h>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api_clients/api_clients.grpc.pb.h"
#include "api_video/api_video.grpc.pb.h"
#include "platform_standin/control.grpc.pb.h"
#include "st_audit_service/audit_service.grpc.pb.h"

#include "devtools/platform-standin/seed.h"

namespace standin {

struct Options {
  // Calls kept in the log; older ones are dropped (and counted).
  size_t max_calls = 10000;
};

class StandIn {
 public:
  StandIn(Seed seed, Options options);
  ~StandIn();
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

  // Registers the four services; the stand-in must outlive the server.
  void Register(::grpc::ServerBuilder& builder);

  // In-process views of what the Control service answers.
  platform_standin::CallsReply Calls(const std::string& method = {}) const;
  platform_standin::State Dump() const;
  void Inject(const platform_standin::Injection& rule);
  void Reset();

 private:
  // The played services, one file each (catalogue.cc, directory.cc, audit.cc,
  // control.cc; what they share is in services.h), each made by its own file.
  class Catalogue;
  class Directory;
  class Audit;
  class Control;
  static std::unique_ptr<::grpc::Service> NewCatalogue(StandIn* s);
  static std::unique_ptr<::grpc::Service> NewDirectory(StandIn* s);
  static std::unique_ptr<::grpc::Service> NewAudit(StandIn* s);
  static std::unique_ptr<::grpc::Service> NewControl(StandIn* s);

  struct Rule {
    platform_standin::Injection injection;
    uint32_t left = 0;  // remaining calls; 0 with times 0 means unlimited
  };
  struct Extra {
    std::vector<api_video::AdBanner> ad_banners;
    std::vector<platform_standin::Deletion> deletions;
    std::vector<platform_standin::AuditEntry> audit;
  };

  // Answers one call: logs it, applies an injected rule (its delay on a
  // thread of its own), else runs `answer` under the state lock.
  template <class Request, class Answer>
  ::grpc::ServerUnaryReactor* Handle(::grpc::CallbackServerContext* ctx, const char* method,
                                     const Request& request, Answer&& answer);
  uint64_t LogCall(::grpc::CallbackServerContext* ctx, const char* method,
                   const google::protobuf::Message& request);
  void FinishCall(uint64_t seq, const ::grpc::Status& status, bool cancelled);
  // The injected rule for the next call of `method` (counting it), if any.
  std::optional<platform_standin::Injection> TakeRule(const char* method);
  // The status a rule answers with; nullopt to answer normally.
  static std::optional<::grpc::Status> InjectedStatus(const platform_standin::Injection& rule);

  const Seed seed_;
  const Options options_;

  mutable std::mutex log_mu_;
  std::deque<platform_standin::ReceivedCall> calls_;
  uint64_t next_seq_ = 1;
  uint64_t dropped_ = 0;
  std::map<std::string, Rule> rules_;

  mutable std::mutex state_mu_;
  Seed state_;
  Extra extra_;

  // Threads of late answers (Handle), joined by the destructor: a late
  // answer reads the state and the services until it has finished. They are
  // kept until then; late answers are a test's injections, a few a run.
  std::mutex late_mu_;
  std::vector<std::thread> late_answers_;

  std::unique_ptr<::grpc::Service> catalogue_;
  std::unique_ptr<::grpc::Service> directory_;
  std::unique_ptr<::grpc::Service> audit_;
  std::unique_ptr<::grpc::Service> control_;
};

// A stand-in serving on a loopback address.
struct Running {
  std::unique_ptr<StandIn> standin;
  std::unique_ptr<::grpc::Server> server;
  std::string host;  // the host part of the listen address
  int port = 0;
  std::string address() const { return host + ":" + std::to_string(port); }
};

// Starts a server for `standin` on `address` ("127.0.0.1:0" picks a free
// port). Errors: "cannot listen on <address>".
pkg::Result<Running> Serve(
    std::unique_ptr<StandIn> standin, const std::string& address,
    std::shared_ptr<::grpc::ServerCredentials> credentials = ::grpc::InsecureServerCredentials());

}  // namespace standin
