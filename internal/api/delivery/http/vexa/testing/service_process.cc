#include "internal/api/delivery/http/vexa/testing/service_process.h"

#include <filesystem>
#include <map>

#include "devtools/platform-standin/testing/fixture.h"
#include "test/support/s3_env.h"

namespace vexa::testing {

namespace {

// Configuration sections that point the service at its peers.
std::string PeersYaml(const std::string& standin_address) {
  const testsupport::S3TestEnv s3 = testsupport::ReadS3TestEnv().value_or(testsupport::S3TestEnv{});
  std::string hosts = "[\"" + standin_address + "\"]";
  return "infrastructure:\n"
         "  s3:\n"
         "    main:\n"
         "      host: " +
         s3.endpoint +
         "\n"
         "      accessKey: \"" +
         s3.access_key +
         "\"\n"
         "      secretKey: \"" +
         s3.secret_key +
         "\"\n"
         "      bucketName: " +
         s3.bucket +
         "\n"
         "services:\n"
         "  grpc:\n"
         "    client_api: {hosts: " +
         hosts +
         ", requestTimeOut: 5s}\n"
         "    api_video_service: {hosts: " +
         hosts +
         "}\n"
         "    audit_service: {hosts: " +
         hosts +
         "}\n"
         "application:\n"
         "  hls_delivery_domain: https://cdn.test\n"
         "  records_s3_id: s3-test\n"
         "  force_path_style: true\n"
         "  upload_keys: seconds\n"
         "  download_stuff: {max_logo_size: 1048576, max_banner_size: 2097152, "
         "max_preview_size: 2097152}\n";
}

// YAML block scalar of `text`, indented by `indent` blanks.
std::string Block(const std::string& text, int indent) {
  std::string out = "|\n";
  for (const std::string& line : testsupport::SplitLines(text)) {
    out += std::string(indent, ' ') + line + "\n";
  }
  return out;
}

// A path as it is, PEM text as a block scalar under a key at `indent`.
std::string PathOrPem(const std::string& value, int indent) {
  return value.find('\n') == std::string::npos ? value + "\n" : Block(value, indent);
}

}  // namespace

std::string ServiceConfig(uint16_t port, const ServiceOptions& o) {
  std::string origins;
  for (const auto& x : o.origins) origins += (origins.empty() ? "" : ", ") + ("\"" + x + "\"");
  // One line of YAML per line of code.
  // clang-format off
  std::string yaml =
      "mode: DEV\n"
      "logging:\n"
      "  level: " + o.level + "\n"
      "  encoding: json\n"
      "  requestIDFieldName: X-Request-Id\n"
      "  applicationName: upload-test\n"
      "listen:\n"
      "  http:\n"
      "    host: 127.0.0.1\n"
      "    port: " + std::to_string(port) + "\n"
      "    ssl:\n"
      "      isEnabled: " + (o.tls ? "true" : "false") + "\n";
  if (o.tls) {
    yaml += "      server:\n";
    yaml += "        cert: " + PathOrPem(o.cert, 10);
    yaml += "        privateKey: " + PathOrPem(o.key, 10);
  }
  yaml += "    security:\n      corsAllowOrigin: [" + origins + "]\n";
  // clang-format on
  return yaml;
}

bool PeersAvailable() { return testsupport::ReadS3TestEnv().has_value(); }

std::unique_ptr<ServiceProcess> ServiceProcess::Start(
    const std::string& binary, const std::string& config_yaml,
    std::vector<std::pair<std::string, std::string>> env) {
  auto p = std::unique_ptr<ServiceProcess>(new ServiceProcess());
  p->dir_ = testsupport::TempDir("service-test");
  const std::string config = p->dir_ + "/config.yaml";
  std::string yaml = config_yaml;
  if (yaml.find("\ninfrastructure:") == std::string::npos &&
      yaml.find("\nservices:") == std::string::npos) {
    p->standin_ = std::make_shared<standin::testing::StandInServer>();
    if (!yaml.empty() && yaml.back() != '\n') yaml.push_back('\n');
    yaml += PeersYaml(p->standin_->address());
  }
  testsupport::WriteFile(config, yaml);
  std::map<std::string, std::string> extra;
  for (auto& [k, v] : env) extra[k] = std::move(v);
  p->child_ = std::make_unique<testsupport::ChildProcess>(
      std::vector<std::string>{binary, "-config", config}, extra, p->dir_ + "/service");
  return p;
}

std::unique_ptr<ServiceProcess> ServiceProcess::Listen(
    const std::string& binary, const ServiceOptions& options,
    std::vector<std::pair<std::string, std::string>> env) {
  const uint16_t port = FreePort();
  auto p = Start(binary, ServiceConfig(port, options), std::move(env));
  p->port_ = port;
  p->listening_ = p->WaitListening(port);
  return p;
}

ServiceProcess::~ServiceProcess() {
  child_.reset();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

bool ServiceProcess::WaitListening(uint16_t port, std::chrono::milliseconds limit) {
  return child_->WaitListening(port, limit);
}

std::optional<int> ServiceProcess::WaitExit(std::chrono::milliseconds limit) {
  return child_->WaitExit(limit);
}

std::vector<std::string> ServiceProcess::StderrLines() const {
  return testsupport::SplitLines(Stderr());
}

}  // namespace vexa::testing
