/*
 * Runs loggers against temporary files and checks the text they leave there: key order, level
 * filtering, stack traces, console output, build errors, a logger carried by a context, and writes
 * from several threads. Where output is read back, Capture owns the file, NewLogger gets its
 * descriptor, and Lines() is called once the logging calls are done. Capture is declared before
 * the logger in these tests, so the file is still open for as long as the logger exists.
 */
#include "pkg/logger/logger.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <boost/json.hpp>

namespace pkg::logger {
namespace {

// A logger writing into a temporary file that the test reads back.
class Capture {
 public:
  Capture() {
    // tmpfile() gives a file that disappears when it is closed, so the destructor has nothing to
    // delete. The descriptor belongs to file_ and goes away with fclose; it must not be closed
    // separately.
    file_ = std::tmpfile();
    fd_ = fileno(file_);
  }
  ~Capture() { std::fclose(file_); }
  int fd() const { return fd_; }
  std::vector<std::string> Lines() const {
    std::string all;
    char buf[4096];
    ssize_t n;
    off_t off = 0;
    // Keeps its own position from offset 0, so the result does not depend on the file offset that
    // the logger's writes move. End of file and a read error both end the loop.
    while ((n = pread(fd_, buf, sizeof buf, off)) > 0) {
      all.append(buf, static_cast<size_t>(n));
      off += n;
    }
    std::vector<std::string> lines;
    std::istringstream in(all);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }

 private:
  FILE* file_;
  int fd_;
};

Config Settings(std::string encoding = "json", std::string level = "info") {
  Config c;
  c.NodeID = "node-1";
  c.ServiceName = "svc";
  c.ServiceVersion = "";
  c.Level = std::move(level);
  c.Encoding = std::move(encoding);
  return c;
}

TEST(Logger, JsonLineKeysInOrder) {
  Capture out;
  auto logger = NewLogger(Settings(), out.fd());
  ASSERT_TRUE(logger.has_value());
  logger->Named("/v2/x")
      .With({Field("X-Request-Id", "r1")})
      .Infow("started call", {Field("request_len", int64_t{-1}), Field("ok", true),
                              Field("latency", std::chrono::milliseconds(1500))});
  auto lines = out.Lines();
  ASSERT_EQ(lines.size(), 1u);
  // Boost.JSON objects iterate in insertion order, so the loop sees the keys as they stand in the
  // line. They are collected before the lookups below, because operator[] would add a missing key.
  auto obj = boost::json::parse(lines[0]).as_object();
  std::vector<std::string> keys;
  for (const auto& kv : obj) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"level", "timestamp", "logger", "caller", "msg",
                                            "node_id", "service", "version", "X-Request-Id",
                                            "request_len", "ok", "latency"}));
  EXPECT_EQ(obj["level"].as_string(), "info");
  EXPECT_EQ(obj["logger"].as_string(), "/v2/x");
  EXPECT_EQ(obj["version"].as_string(), "");
  EXPECT_EQ(obj["request_len"].as_int64(), -1);
  // Durations come out in seconds: 1500 ms is written as 1.5.
  EXPECT_EQ(obj["latency"].as_double(), 1.5);
  EXPECT_TRUE(std::regex_match(std::string(obj["caller"].as_string()),
                               std::regex(R"(logger/logger_test\.cc:\d+)")));
  EXPECT_TRUE(std::regex_match(
      std::string(obj["timestamp"].as_string()),
      std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?(Z|[+-]\d\d:\d\d))")));
  EXPECT_EQ(lines[0].find("stacktrace"), std::string::npos);
}

// The calls go out in rising severity, so the level decides how many lines remain: "Warn" drops
// debug and info and leaves 2. Stack traces normally start at error, which gives 1; Development
// extends them to warn, which gives 2, and DisableStacktrace gives 0 although 4 lines are written.
TEST(Logger, LevelsAndStackTraces) {
  struct Case {
    std::string level;
    bool development;
    bool disable_stack;
    int lines;         // lines written by one debug, info, warn and error call
    int stack_traces;  // of which carry "stacktrace"
  } cases[] = {
      {"debug", false, false, 4, 1}, {"INFO", false, false, 3, 1}, {"Warn", false, false, 2, 1},
      {"error", false, false, 1, 1}, {"", false, false, 3, 1},     {"warn", true, false, 2, 2},
      {"debug", false, true, 4, 0},
  };
  for (const auto& c : cases) {
    // A new file for each row keeps the line counts of the rows apart.
    Capture out;
    Config cfg = Settings("json", c.level);
    cfg.Development = c.development;
    cfg.DisableStacktrace = c.disable_stack;
    auto logger = NewLogger(cfg, out.fd());
    ASSERT_TRUE(logger.has_value()) << c.level;
    logger->Debugf("d %d", 1);
    logger->Infof("i %s", "x");
    logger->Warnf("w");
    logger->Errorf("e %v", Error("cause"));
    auto lines = out.Lines();
    EXPECT_EQ(static_cast<int>(lines.size()), c.lines) << c.level;
    int stacks = 0;
    for (const auto& l : lines) {
      auto obj = boost::json::parse(l).as_object();
      stacks += obj.contains("stacktrace");
      if (obj.contains("stacktrace")) {
        EXPECT_EQ(obj.begin() + (obj.size() - 1), obj.find("stacktrace"));  // last key
      }
    }
    EXPECT_EQ(stacks, c.stack_traces) << c.level;
  }
}

TEST(Logger, BuildErrors) {
  struct Case {
    std::string level, encoding, error;
  } cases[] = {
      {"verbose", "json", R"([logger] failed to parse log level: unrecognized level: "verbose")"},
      {"info", "", "[logger] failed to build logger: no encoder name specified"},
      {"info", "xml", R"([logger] failed to build logger: no encoder registered for name "xml")"},
  };
  for (const auto& c : cases) {
    // The rows list the level first, but Settings() takes the encoding first.
    auto logger = NewLogger(Settings(c.encoding, c.level));
    ASSERT_FALSE(logger.has_value());
    EXPECT_EQ(logger.error().Text(), c.error);
  }
  // InitLogger puts its own prefix before the error that NewLogger reports, and the cause stays in
  // the text unchanged.
  auto init = InitLogger("info", "", false, false, false, "X-Request-Id", false, "", "svc");
  ASSERT_FALSE(init.has_value());
  EXPECT_EQ(init.error().Text(),
            "can't create logger: [logger] failed to build logger: no encoder name specified");
}

TEST(Logger, ConsoleEncoding) {
  Capture out;
  Config cfg = Settings("console");
  // Without the caller column the line is time, level, name, message and a JSON object, separated
  // by tabs. The configured node and service fields come before the call's own "n".
  cfg.DisableCaller = true;
  auto logger = NewLogger(cfg, out.fd());
  ASSERT_TRUE(logger.has_value());
  logger->Named("HealthCheck").Infow("hello", {Field("n", 1)});
  auto lines = out.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(std::regex_match(
      lines[0], std::regex("\\S+\tinfo\tHealthCheck\thello\t"
                           R"(\{"node_id":"node-1","service":"svc","version":"","n":1\})")))
      << lines[0];
}

TEST(Logger, ContextCarriesLogger) {
  Capture out;
  auto logger = NewLogger(Settings(), out.fd());
  ASSERT_TRUE(logger.has_value());
  auto ctx = ContextWithLogger(Context::Background(), logger->Named("req"));
  LoggerFromContext(ctx).Infof("x");
  // A context that carries no logger falls back to the global one; the comparison is by name.
  EXPECT_EQ(LoggerFromContext(Context::Background()).name(), Global().name());
  auto lines = out.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(R"("logger":"req")"), std::string::npos);
}

TEST(Logger, ConcurrentLinesNeverInterleave) {
  Capture out;
  auto logger = NewLogger(Settings(), out.fd());
  ASSERT_TRUE(logger.has_value());
  // Long payloads make each line take over 3000 bytes, so a line written in pieces would have a
  // good chance of being split by another thread.
  const std::string big(3000, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) logger->Infow("m", {Field("payload", big)});
    });
  }
  // The threads use logger and big by reference, and the file is complete only after the joins. 8
  // threads times 200 calls must give 1600 lines, and a torn line would fail the parse.
  for (auto& t : threads) t.join();
  auto lines = out.Lines();
  ASSERT_EQ(lines.size(), 1600u);
  for (const auto& l : lines) ASSERT_NO_THROW(boost::json::parse(l));
}

}  // namespace
}  // namespace pkg::logger
