/*
 * Tests how a YAML file and environment variables become a Common record, and how failures on the
 * way are reported. The Files tests write real files into a directory of their own, mostly load
 * them through LoadWith with a map in place of the process environment, and compare fields or
 * error text. ReadErrors goes through ParseCommonConfig instead, to see the prefixes that are put
 * before the message. The two Common tests need no files.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "pkg/config/common.h"
#include "pkg/config/loader.h"

namespace pkg::config {
namespace {

namespace fs = std::filesystem;

// A temporary directory holding the files of one test.
class Files : public ::testing::Test {
 protected:
  // Process ID and test name together keep the directories of parallel runs apart, since TearDown
  // deletes the whole tree.
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("cfgtest-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Writing the same name again truncates the file, which lets the loop in ConversionFailures
  // reuse bad.yaml.
  std::string Write(const std::string& name, const std::string& text) {
    auto p = dir_ / name;
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
  }
  fs::path dir_;
};

// Loads `yaml` with the given environment into a Common record.
struct Loaded {
  Common common;
  std::optional<Error> error;
};

// env is taken by value and outlives the Load call, so the pointers handed out by the lambda stay
// valid while the overrides are applied.
Loaded LoadWith(const std::string& path, std::map<std::string, std::string> env) {
  Loaded out;
  auto values = Load(path, [&](const char* name) -> const char* {
    auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  });
  if (!values) {
    out.error = values.error();
    return out;
  }
  out.common.Decode(*values);
  // Decode has to come first: conversion failures are recorded by its Read calls, so before it
  // this error would be empty.
  out.error = values->error();
  return out;
}

// The groups listen.grpc, infrastructure.redis and urls have no field in Common; their presence
// shows that Decode passes over unknown keys.
const char* kBase = R"(
mode: dev
logging:
  level: DEBUG
  encoding: json
  requestIDFieldName: X-Request-Id
listen:
  http:
    host: ""
    port: 8080
    shutdownTimeout: 45s
    ssl:
      isEnabled: false
    security:
      corsAllowOrigin: ["https://a.example", "https://*.b.example"]
  grpc:
    port: 9000
infrastructure:
  tracing:
    main:
      isenabled: "true"
      samplerTraceIDRatioBased: 0.25
  redis:
    main: {host: x}
services:
  grpc:
    client_api:
      hosts: [x:1]
      requestTimeOut: 1m30s
      tokenCacheTTL: 5s
    audit_service:
      requestTimeOut: 5000
    api_video_service:
urls: {a: b}
)";

// A variable counts only if it is not empty and its key is in the file: LISTEN_HTTP_PORT set to
// 9090 replaces 8080, an empty one does not, and LISTEN_PPROF_PORT finds no key, so that port
// stays 0.
TEST_F(Files, EnvironmentOverrides) {
  std::string path = Write("c.yaml", kBase);
  struct Case {
    std::map<std::string, std::string> env;
    std::function<void(const Common&)> check;
  } cases[] = {
      {{}, [](const Common& c) { EXPECT_EQ(c.Listen.Http.Port, 8080); }},
      {{{"LISTEN_HTTP_PORT", "9090"}},
       [](const Common& c) { EXPECT_EQ(c.Listen.Http.Port, 9090); }},
      {{{"LISTEN_HTTP_PORT", ""}}, [](const Common& c) { EXPECT_EQ(c.Listen.Http.Port, 8080); }},
      {{{"LISTEN_PPROF_PORT", "6060"}}, [](const Common& c) { EXPECT_EQ(c.Listen.Pprof.Port, 0); }},
      {{{"SERVICES_GRPC_CLIENT_API_HOSTS", "a:1,b:2"}},
       [](const Common& c) {
         // The file's one-item list is replaced as a whole, and the variable's text is split at
         // commas.
         EXPECT_EQ(c.Services.GRPC.at("client_api")->Hosts,
                   (std::vector<std::string>{"a:1", "b:2"}));
       }},
      // No hosts key in the file: the variable is never consulted.
      {{{"SERVICES_GRPC_AUDIT_SERVICE_HOSTS", "a:1"}},
       [](const Common& c) { EXPECT_TRUE(c.Services.GRPC.at("audit_service")->Hosts.empty()); }},
      {{{"LOGGING_LEVEL", "debug"}}, [](const Common& c) { EXPECT_EQ(c.Logging.Level, "debug"); }},
      {{{"INFRASTRUCTURE_TRACING_MAIN_ISENABLED", "F"}},
       [](const Common& c) { EXPECT_FALSE(c.Infrastructure.TracingMain.IsEnabled); }},
      {{{"LISTEN_HTTP_SECURITY_CORSALLOWORIGIN", "*"}},
       [](const Common& c) {
         EXPECT_EQ(c.Listen.Http.Security.CorsAllowOrigin, std::vector<std::string>{"*"});
       }},
  };
  for (auto& c : cases) {
    auto loaded = LoadWith(path, c.env);
    ASSERT_FALSE(loaded.error.has_value()) << loaded.error->Text();
    c.check(loaded.common);
  }
}

TEST_F(Files, ValuesConvertLeniently) {
  auto loaded = LoadWith(Write("c.yml", kBase), {});
  ASSERT_FALSE(loaded.error.has_value());
  const Common& c = loaded.common;
  EXPECT_TRUE(c.IsDevEnv());
  EXPECT_EQ(c.Logging.Level, "DEBUG");
  EXPECT_TRUE(c.Infrastructure.TracingMain.IsEnabled);  // key case and text "true"
  EXPECT_EQ(c.Infrastructure.TracingMain.SamplerTraceIDRatioBased, 0.25);
  EXPECT_EQ(c.Listen.Http.Security.CorsAllowOrigin.size(), 2u);
  EXPECT_EQ(c.Listen.Http.ShutdownTimeout, std::chrono::seconds(45));
  EXPECT_EQ(c.Services.GRPC.at("client_api")->RequestTimeOut, std::chrono::seconds(90));
  // A number without a unit is read as nanoseconds.
  EXPECT_EQ(c.Services.GRPC.at("audit_service")->RequestTimeOut, std::chrono::nanoseconds(5000));
  EXPECT_EQ(c.Services.GRPC.at("client_api")->TokenCacheTTL, std::chrono::seconds(5));
  EXPECT_EQ(c.Services.GRPC.at("audit_service")->TokenCacheTTL, std::chrono::nanoseconds(0));
  EXPECT_EQ(c.Services.GRPC.at("api_video_service"), nullptr);  // entry without a value
}

// The first two cases share a key but differ in kind: abc is no number, while 70000 is one that
// exceeds the uint16 limit of 65535.
TEST_F(Files, ConversionFailures) {
  struct Case {
    std::string yaml;
    std::string error_part;
  } cases[] = {
      {"listen: {http: {port: abc}}", "cannot parse 'listen.http.port' as uint16"},
      {"listen: {http: {port: 70000}}", "value out of range"},
      {"logging: {development: maybe}", "cannot parse 'logging.development' as bool"},
      {"services: {grpc: {a: {requestTimeOut: 5 parsecs}}}", "invalid duration"},
      {"listen: {http: {host: [a, b]}}", "cannot parse 'listen.http.host' as string"},
  };
  for (const auto& c : cases) {
    auto loaded = LoadWith(Write("bad.yaml", c.yaml), {});
    ASSERT_TRUE(loaded.error.has_value()) << c.yaml;
    EXPECT_NE(loaded.error->Text().find(c.error_part), std::string::npos) << loaded.error->Text();
  }
}

// Record for ParseCommonConfig.
struct Target {
  Common common;
  void Decode(Values& v) { common.Decode(v); }
};

TEST_F(Files, ReadErrors) {
  // The length is passed because the data begins with a zero byte; without it the string would be
  // empty and the file would load as an empty document.
  Write("binary.yaml", std::string("\x00\x01\xff\xfe{[", 6));
  Write("list.yaml", "- a\n- b\n");
  Write("broken.yaml", "a: [b\n");
  // Opening a directory for reading succeeds on Linux and only the read fails, hence the "read"
  // prefix expected below.
  fs::create_directories(dir_ / "dir.yaml");
  const std::string cycle = Write("cycle.yaml", "a: &x\n  b: *x\n");
  std::string doubling_text = "l0: &l0 [x, x]\n";
  // Each level names the one before it twice, so l20 would expand to 2^21 scalars. The nesting is
  // only 23 levels, below the limit of 64, so it is the count of values that stops it.
  for (int i = 1; i <= 20; ++i) {
    const std::string prev = "*l" + std::to_string(i - 1);
    doubling_text +=
        "l" + std::to_string(i) + ": &l" + std::to_string(i) + " [" + prev + ", " + prev + "]\n";
  }
  const std::string doubling = Write("doubling.yaml", doubling_text);
  struct Case {
    std::string path;
    std::string error_prefix;
  } cases[] = {
      {"", R"(read config, file=[]: Config File "config" Not Found in "[]")"},
      {(dir_ / "missing.yaml").string(),
       "read config, file=[" + (dir_ / "missing.yaml").string() + "]: open "},
      {(dir_ / "dir.yaml").string(),
       "read config, file=[" + (dir_ / "dir.yaml").string() + "]: read "},
      {(dir_ / "binary.yaml").string(), "read config, file=["},
      {(dir_ / "list.yaml").string(), "read config, file=["},
      {(dir_ / "broken.yaml").string(), "read config, file=["},
      {(dir_ / "c.ini").string(),
       "read config, file=[" + (dir_ / "c.ini").string() + R"(]: Unsupported Config Type "ini")"},
      {Write("port.yaml", "listen:\n  http:\n    port: abc\n"), "unmarshal config, file=["},
      // A map that contains itself through an alias, and aliases that double
      // the values at each level: refused, not converted without end.
      {cycle,
       "read config, file=[" + cycle + "]: While parsing config: values nested more than 64"},
      {doubling,
       "read config, file=[" + doubling + "]: While parsing config: more than 100000 values"},
  };
  for (const auto& c : cases) {
    Target t;
    auto st = ParseCommonConfig(c.path, t);
    ASSERT_FALSE(st.has_value()) << c.path;
    // Only the start is compared, because the rest can hold text from the system or the YAML
    // parser.
    EXPECT_EQ(st.error().Text().rfind(c.error_prefix, 0), 0u) << st.error().Text();
  }
}

TEST(Common, NewCommonConfigIsFresh) {
  auto a = NewCommonConfig(), b = NewCommonConfig();
  EXPECT_NE(a.GetServiceID(), b.GetServiceID());
  // The text form of a UUID has 32 hex digits and 4 hyphens.
  EXPECT_EQ(a.GetServiceID().size(), 36u);
  EXPECT_GT(a.GetStartAt().time_since_epoch().count(), 0);
}

TEST(Common, ValidateServicesGRPC) {
  Common c;
  c.Services.GRPC["a"] = std::make_shared<GRPCClient>();
  EXPECT_TRUE(c.ValidateServicesGRPC({"a"}).has_value());
  c.Services.GRPC["b"] = nullptr;
  // Here a passes, b is null and also not asked for, and c has no entry, which makes three
  // problems from two names.
  auto st = c.ValidateServicesGRPC({"a", "c"});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(),
            "grpc services are not valid: [grpc service b is nil grpc service b extra data in "
            "config grpc service c not found in config]");
}

}  // namespace
}  // namespace pkg::config
