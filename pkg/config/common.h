// The platform-wide common configuration record and its accessors.
//
// Only the groups this service reads are kept; the other groups of the
// platform's files (listen.grpc, infrastructure.postgresql, urls, ...) are
// accepted and ignored.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/config/loader.h"
#include "pkg/core/error.h"

namespace pkg::config {

struct WriteToFile {
  bool IsEnabled = false;
  std::string Path;
};

struct Logging {
  std::string Level;
  std::string Encoding;
  bool Development = false;
  bool DisableCaller = false;
  bool DisableStacktrace = false;
  std::string RequestIDFieldName;
  config::WriteToFile WriteToFile;
  std::string ApplicationName;
};

struct ServerSSL {
  bool IsEnabled = false;
  std::string Cert;        // ssl.server.cert: a PEM file path or the PEM text
  std::string PrivateKey;  // ssl.server.privateKey: the same rule
};

struct HTTPSecurity {
  std::vector<std::string> CorsAllowOrigin;
  std::vector<std::string> CorsAllowHeaders;
};

struct HTTP {
  std::string Host;
  uint16_t Port = 0;
  config::ServerSSL SSL;
  config::HTTPSecurity Security;
  // listen.http.shutdownTimeout: how long a stop on SIGTERM/SIGINT waits for
  // requests in flight; zero (absent) means 30 s.
  std::chrono::nanoseconds ShutdownTimeout{0};
  // Peers (addresses, CIDR ranges) whose forwarding headers are believed.
  std::vector<std::string> TrustedProxies;
};

struct Pprof {
  bool IsEnabled = false;
  std::string Host;
  uint16_t Port = 0;
};

struct Listen {
  config::HTTP Http;
  config::Pprof Pprof;
};

struct Tracing {
  bool IsEnabled = false;
  std::string Host;
  std::string ApplicationName;
  double SamplerTraceIDRatioBased = 0;
};

struct S3 {
  std::string Host;
  std::string AccessKey;
  std::string SecretKey;
  std::string BucketName;
  bool UseSSL = false;
  bool InsecureSkipVerify = false;
};

struct Infrastructure {
  config::Tracing TracingMain;  // infrastructure.tracing.main
  config::S3 S3Main;            // infrastructure.s3.main
};

struct GRPCClientSSL {
  bool IsEnabled = false;
  std::string ClientCert;                 // ssl.client.cert (PEM text)
  std::string ClientPrivateKey;           // ssl.client.privateKey (PEM text)
  bool ServerInsecureSkipVerify = false;  // ssl.server.insecureSkipVerify
};

// One entry of services.grpc.
struct GRPCClient {
  std::vector<std::string> Hosts;
  // Time limit of the peer's user lookups (the clients directory's user by
  // ID, the catalogue's token check); zero: the clients directory's lookup
  // fails at once, the token check has only CallTimeOut.
  std::chrono::nanoseconds RequestTimeOut{0};
  // Time limit of every other call to the peer; zero: 30 s.
  std::chrono::nanoseconds CallTimeOut{0};
  // How long a token the peer resolved may be reused without asking again
  // (used by the video catalogue's token lookup); zero: never.
  std::chrono::nanoseconds TokenCacheTTL{0};
  config::GRPCClientSSL SSL;
};

struct Services {
  // Entries without a value (a bare "name:" in the file) are kept as null.
  std::map<std::string, std::shared_ptr<GRPCClient>> GRPC;
};

class Common {
 public:
  std::string Mode;
  config::Logging Logging;
  config::Listen Listen;
  config::Infrastructure Infrastructure;
  config::Services Services;

  const std::string& GetServiceID() const { return serviceID_; }
  std::chrono::system_clock::time_point GetStartAt() const { return startAt_; }
  // True when mode is "DEV" in any letter case.
  bool IsDevEnv() const;
  // The client entry of `name`, or null (also for an entry without a value).
  std::shared_ptr<GRPCClient> GetServicesGRPCByName(const std::string& name) const;
  // "grpc services are not valid: [<problems>]" when an entry is null, is not
  // among `names`, or a name has no entry.
  Status ValidateServicesGRPC(const std::vector<std::string>& names) const;

  // Fills the file-borne groups from the loaded tree.
  void Decode(Values& v);

 private:
  friend Common NewCommonConfig();
  std::chrono::system_clock::time_point startAt_{};
  std::string serviceID_;
};

// A record stamped with the current time and a fresh random service ID.
Common NewCommonConfig();

}  // namespace pkg::config
