// Start-up of the service binary when a platform client cannot be built: the
// error is logged at error level, nothing listens, and the exit status is 1.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include <boost/json.hpp>

#include "test/support/process.h"

namespace {

std::string Config(const std::string& grpc_entries) {
  return R"(logging:
  level: info
  encoding: json
  requestIDFieldName: X-Request-Id
listen:
  http:
    host: 127.0.0.1
    port: 0
services:
  grpc:
)" + grpc_entries;
}

const char* kPlain = "      hosts: [127.0.0.1:19999]\n";
const char* kKeyText = "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQg";

TEST(GrpcStartup, ClientFailuresEndStartup) {
  const std::string dir = testsupport::TempDir("grpc-startup");
  const struct {
    const char* name;
    std::string entries;
    std::string message;
  } cases[] = {
      {"missing entry",
       std::string("    client_api:\n") + kPlain + "    api_video_service:\n" + kPlain,
       "grpc service audit_service not found in config"},
      {"entry without a value",
       std::string("    client_api:\n") + kPlain + "    api_video_service:\n" +
           "    audit_service:\n" + kPlain,
       "grpc service api_video_service not found in config"},
      {"malformed host",
       std::string("    client_api:\n      hosts: [\"no port\"]\n") + "    api_video_service:\n" +
           kPlain + "    audit_service:\n" + kPlain,
       R"(grpc client: malformed host "no port": missing port)"},
      {"unusable client certificate",
       std::string("    client_api:\n") + kPlain + "    api_video_service:\n" + kPlain +
           "      ssl:\n        isEnabled: true\n        client:\n          cert: nothing\n" +
           "          privateKey: \"-----BEGIN PRIVATE KEY-----\\n" + kKeyText +
           "\\n-----END PRIVATE KEY-----\\n\"\n" + "    audit_service:\n" + kPlain,
       "tls: failed to find any PEM data in certificate input"},
  };
  for (const auto& c : cases) {
    const std::string path = dir + "/config.yaml";
    testsupport::WriteFile(path, Config(c.entries));
    auto r = testsupport::RunProcess({UPLOAD_SERVICE_BIN, "-config", path});
    EXPECT_EQ(r.exit_code, 1) << c.name;
    EXPECT_EQ(r.out, "version:  \n") << c.name;
    std::vector<std::string> errors;
    std::istringstream lines(r.err);
    for (std::string line; std::getline(lines, line);) {
      if (line.empty() || line.front() != '{') continue;
      const auto obj = boost::json::parse(line).as_object();
      if (obj.at("level").as_string() == "error") errors.emplace_back(obj.at("msg").as_string());
    }
    EXPECT_EQ(errors, std::vector<std::string>{c.message}) << c.name << "\n" << r.err;
    EXPECT_EQ(r.err.find(kKeyText), std::string::npos) << "the key text leaked";
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
