// Start-up of the service binary: options, configuration and logger failures,
// the version line and the fatal line form.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <thread>

#include "test/support/process.h"

namespace {

using testsupport::RunProcess;

// The http block stands last and the text ends with a newline, so a test can append a line
// indented by four spaces as one more http key, or an unindented section of its own. Adding
// another block below it would put the appended proxy line under the wrong parent. Port 0 lets the
// kernel choose a free port.
const char* kMinimalConfig = R"(logging:
  level: info
  encoding: json
  requestIDFieldName: X-Request-Id
  applicationName: upload-test
listen:
  http:
    host: 127.0.0.1
    port: 0
)";

// GoogleTest builds a new fixture object for every test, so tests don't share a directory, but the
// cases inside one test do.
class Startup : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = testsupport::TempDir("startup"); }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // Returns the path to pass to -config. Writing a name again replaces the earlier text, which the
  // upload key cases rely on when they reuse keys.yaml.
  std::string Config(const std::string& name, const std::string& text) {
    std::string path = dir_ + "/" + name;
    testsupport::WriteFile(path, text);
    return path;
  }
  std::string dir_;
};

// regex_match has to cover the whole text and the dot doesn't match a newline, so a second line on
// stderr makes the match fail. Group 1 is the message after the time stamp.
const std::regex kFatalLine(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.*)\n)");

TEST_F(Startup, FatalFailures) {
  // This path exists but can't be read as a file, so it reaches the read error by another route
  // than missing.yaml does.
  std::filesystem::create_directories(dir_ + "/dir.yaml");
  struct Case {
    std::vector<std::string> args;
    std::string message_prefix;
  } cases[] = {
      {{}, R"(parse config err: read config, file=[]: Config File "config" Not Found in "[]")"},
      {{"-config", dir_ + "/missing.yaml"}, "parse config err: read config, file=[" + dir_},
      {{"-config", dir_ + "/dir.yaml"}, "parse config err: read config, file=[" + dir_},
      {{"-config", Config("bin.yaml", std::string("\x00\xff\x01[{", 5))},
       "parse config err: read config, file=["},
      {{"-config", Config("port.yaml", "listen:\n  http:\n    port: abc\n")},
       "parse config err: unmarshal config, file=["},
      {{"-config", Config("noenc.yaml", "logging:\n  level: info\n")},
       "can't create logger: [logger] failed to build logger: no encoder name specified"},
      {{"-config", Config("level.yaml", "logging:\n  level: loud\n  encoding: json\n")},
       R"(can't create logger: [logger] failed to parse log level: unrecognized level: "loud")"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {UPLOAD_SERVICE_BIN};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = RunProcess(argv);
    EXPECT_EQ(r.exit_code, 1) << c.message_prefix;
    EXPECT_EQ(r.out, "") << "no version line before a failed start";
    std::smatch m;
    // ASSERT leaves the test at the first mismatch, because m[1] below has a value only after a
    // match.
    ASSERT_TRUE(std::regex_match(r.err, m, kFatalLine)) << r.err;
    // rfind with position 0 can match only at the start, so this is a prefix test and the end of
    // the message stays open.
    EXPECT_EQ(m[1].str().rfind(c.message_prefix, 0), 0u) << m[1].str();
  }
}

// The usage text is expected on stderr in both situations; the exit status tells them apart, 2 for
// a wrong option and 0 for a request for help.
TEST_F(Startup, OptionErrorsAndHelp) {
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string err_start;
  } cases[] = {
      {{"-nope"}, 2, "flag provided but not defined: -nope\nUsage of "},
      {{"-config"}, 2, "flag needs an argument: -config\nUsage of "},
      {{"-h"}, 0, "Usage of "},
      {{"--help"}, 0, "Usage of "},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {UPLOAD_SERVICE_BIN};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = RunProcess(argv);
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_EQ(r.err.rfind(c.err_start, 0), 0u) << r.err;
    EXPECT_NE(r.err.find("specify config file to use"), std::string::npos);
    EXPECT_NE(r.err.find(R"((default "deployments/envs/.env.yaml"))"), std::string::npos);
  }
}

TEST_F(Startup, TrustedProxiesAreCheckedAtStart) {
  // Start-up goes on past the check in the first two cases and ends later at
  // the missing gRPC entries of this configuration.
  const std::string warning = "listen.http.trustedProxies is not set";
  auto count = [](const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  auto absent = RunProcess({UPLOAD_SERVICE_BIN, "-config", Config("absent.yaml", kMinimalConfig)});
  const std::string later = "grpc service client_api not found in config";
  EXPECT_EQ(count(absent.err, warning), 1u) << absent.err;
  EXPECT_NE(absent.err.find(later), std::string::npos) << absent.err;

  auto set = RunProcess(
      {UPLOAD_SERVICE_BIN, "-config",
       Config("set.yaml", std::string(kMinimalConfig) + "    trustedProxies: 10.0.0.0/8,::1\n")});
  EXPECT_EQ(count(set.err, warning), 0u) << set.err;
  EXPECT_NE(set.err.find(later), std::string::npos) << set.err;

  auto bad = RunProcess({UPLOAD_SERVICE_BIN, "-config",
                         Config("bad.yaml", std::string(kMinimalConfig) +
                                                "    trustedProxies: 10.0.0.0/8,proxy.local\n")});
  EXPECT_EQ(bad.exit_code, 1) << bad.err;
  // The configuration selects the json encoding, so the quotes inside the logged message arrive
  // escaped; the backslashes in this raw string are literal. The fatal line in FatalFailures has
  // plain quotes instead.
  EXPECT_NE(bad.err.find(R"(invalid trusted proxy \"proxy.local\")"), std::string::npos) << bad.err;
  EXPECT_EQ(bad.err.find(later), std::string::npos) << "stops at the check: " << bad.err;
}

TEST_F(Startup, UploadKeyFormIsCheckedAndLoggedAtStart) {
  // As above, a start-up that passes the check ends later at the missing
  // gRPC entries of this configuration.
  const std::string later = "grpc service client_api not found in config";
  struct Case {
    std::string yaml;  // the application section
    std::string logged;
    // Only the value 1 is compared with the real exit status. A 0 marks a form that passes the
    // check, and such a run is judged by the later gRPC message instead.
    int exit_code;
  } cases[] = {
      {"", "upload keys: seconds form (uploaded-SECONDS/video.EXT); safe for one replica only", 0},
      {"application:\n  upload_keys: seconds\n", "upload keys: seconds form", 0},
      {"application:\n  upload_keys: Unique\n",
       "upload keys: unique form (uploaded-SECONDS-32HEX/video.EXT); any number of replicas", 0},
      {"application:\n  upload_keys: uuid\n",
       R"(application.upload_keys: unknown form \"uuid\" (seconds or unique))", 1},
  };
  for (const auto& c : cases) {
    auto r = RunProcess(
        {UPLOAD_SERVICE_BIN, "-config", Config("keys.yaml", std::string(kMinimalConfig) + c.yaml)});
    EXPECT_NE(r.err.find(c.logged), std::string::npos) << r.err;
    if (c.exit_code == 1) {
      EXPECT_EQ(r.exit_code, 1) << r.err;
      EXPECT_EQ(r.err.find(later), std::string::npos) << "stops at the check: " << r.err;
    } else {
      EXPECT_NE(r.err.find(later), std::string::npos) << r.err;
    }
  }
}

TEST_F(Startup, VersionLine) {
  std::string config = Config("ok.yaml", kMinimalConfig);
  struct Case {
    std::map<std::string, std::string> env;
    std::string line;
  } cases[] = {
      {{{"VERSION", "1.2.3"}}, "version: 1.2.3 \n"},
      {{{"VERSION", ""}}, "version:  \n"},
  };
  for (const auto& c : cases) {
    // The child lives for one iteration: its destructor stops it before the next case opens the
    // same dir_/svc output files.
    testsupport::ChildProcess child({UPLOAD_SERVICE_BIN, "--config=" + config}, c.env,
                                    dir_ + "/svc");
    std::string out;
    // Polls the output file for up to 500 times 10 ms, about 5 s, and stops as soon as a full line
    // is there.
    for (int i = 0; i < 500 && out.find('\n') == std::string::npos; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      out = child.Stdout();
    }
    // Without a newline, npos + 1 wraps to 0 and the substring is empty, so a missing line shows
    // up as a plain mismatch.
    EXPECT_EQ(out.substr(0, out.find('\n') + 1), c.line);
  }
}

}  // namespace
