#include "internal/api/delivery/http/vexa/testing/service_process.h"

#include <filesystem>
#include <map>

#include "devtools/platform-standin/testing/fixture.h"
#include "test/support/s3_env.h"

namespace vexa::testing {

namespace {

// What every test of the binary runs with unless it says otherwise: JSON
// log lines to read back, the S3 server of scripts/test, small upload limits
// and names that the tests expect in answers and records.
Env TestDefaults() {
  // Without the S3 variables the entries below come from a default-constructed S3TestEnv, so Start
  // still runs; tests that need storage ask PeersAvailable first.
  const testsupport::S3TestEnv s3 = testsupport::ReadS3TestEnv().value_or(testsupport::S3TestEnv{});
  return {
      {"LOGGING_LEVEL", "info"},
      {"LOGGING_ENCODING", "json"},
      {"LOGGING_DEVELOPMENT", "false"},
      {"LOGGING_APPLICATIONNAME", "upload-test"},
      {"INFRASTRUCTURE_S3_MAIN_HOST", s3.endpoint},
      {"INFRASTRUCTURE_S3_MAIN_ACCESSKEY", s3.access_key},
      {"INFRASTRUCTURE_S3_MAIN_SECRETKEY", s3.secret_key},
      {"INFRASTRUCTURE_S3_MAIN_BUCKETNAME", s3.bucket},
      {"APPLICATION_HLS_DELIVERY_DOMAIN", "https://cdn.test"},
      {"APPLICATION_RECORDS_S3_ID", "s3-test"},
      {"APPLICATION_DOWNLOAD_STUFF_MAX_LOGO_SIZE", "1048576"},
      {"APPLICATION_DOWNLOAD_STUFF_MAX_BANNER_SIZE", "2097152"},
      {"APPLICATION_DOWNLOAD_STUFF_MAX_PREVIEW_SIZE", "2097152"},
  };
}

// The three gRPC peers at `address`.
Env PeerHosts(const std::string& address) {
  return {{"SERVICES_GRPC_CLIENT_API_HOSTS", address},
          {"SERVICES_GRPC_API_VIDEO_SERVICE_HOSTS", address},
          {"SERVICES_GRPC_AUDIT_SERVICE_HOSTS", address}};
}

}  // namespace

std::string ConfigTemplate() { return CONFIG_TEMPLATE; }

Env ServiceEnv(uint16_t port, const ServiceOptions& o) {
  Env env = {{"LOGGING_LEVEL", o.level},
             {"LISTEN_HTTP_HOST", "127.0.0.1"},
             {"LISTEN_HTTP_PORT", std::to_string(port)},
             {"LISTEN_HTTP_SSL_ISENABLED", o.tls ? "true" : "false"}};
  if (o.tls) {
    env.emplace_back("LISTEN_HTTP_SSL_SERVER_CERT", o.cert);
    env.emplace_back("LISTEN_HTTP_SSL_SERVER_PRIVATEKEY", o.key);
  }
  std::string origins;
  // Joins with commas and no spaces: "a" and "b" become "a,b".
  for (const auto& x : o.origins) origins += (origins.empty() ? "" : ",") + x;
  // Unset, the template's empty list (every origin) stays.
  if (!origins.empty()) env.emplace_back("LISTEN_HTTP_SECURITY_CORSALLOWORIGIN", origins);
  return env;
}

bool PeersAvailable() { return testsupport::ReadS3TestEnv().has_value(); }

std::unique_ptr<ServiceProcess> ServiceProcess::Start(const std::string& binary, Env env) {
  auto p = std::unique_ptr<ServiceProcess>(new ServiceProcess());
  // The directory comes before the child, whose output path lies inside it.
  p->dir_ = testsupport::TempDir("service-test");
  std::map<std::string, std::string> vars;
  for (auto& [k, v] : TestDefaults()) vars[k] = std::move(v);
  bool own_peers = false;
  for (const auto& [k, v] : env)
    own_peers = own_peers || k == "SERVICES_GRPC_API_VIDEO_SERVICE_HOSTS";
  if (!own_peers) {
    p->standin_ = std::make_shared<standin::testing::StandInServer>();
    for (auto& [k, v] : PeerHosts(p->standin_->address())) vars[k] = std::move(v);
  }
  for (auto& [k, v] : env) vars[k] = std::move(v);
  p->child_ = std::make_unique<testsupport::ChildProcess>(
      std::vector<std::string>{binary, "-config", ConfigTemplate()}, vars, p->dir_ + "/service");
  return p;
}

std::unique_ptr<ServiceProcess> ServiceProcess::Listen(const std::string& binary,
                                                       const ServiceOptions& options, Env env) {
  const uint16_t port = FreePort();
  Env all = ServiceEnv(port, options);
  // The caller's entries go last and so win in Start. Don't override LISTEN_HTTP_PORT here: the
  // wait and port() keep using the port chosen above.
  all.insert(all.end(), std::make_move_iterator(env.begin()), std::make_move_iterator(env.end()));
  auto p = Start(binary, std::move(all));
  p->port_ = port;
  // A failed wait still returns the object, so a test can read listening() and the output.
  p->listening_ = p->WaitListening(port);
  return p;
}

ServiceProcess::~ServiceProcess() {
  child_.reset();
  // With an error code the removal reports failure instead of throwing from a destructor.
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

bool ServiceProcess::WaitListening(uint16_t port, std::chrono::milliseconds limit) {
  // Leaves listening_ as it is: after Start, listening() stays false even when this returns true.
  return child_->WaitListening(port, limit);
}

std::optional<int> ServiceProcess::WaitExit(std::chrono::milliseconds limit) {
  return child_->WaitExit(limit);
}

std::vector<std::string> ServiceProcess::StderrLines() const {
  // Splits what has been written up to this call; wait for the exit first if the last lines
  // matter.
  return testsupport::SplitLines(Stderr());
}

}  // namespace vexa::testing
