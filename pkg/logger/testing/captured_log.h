// Test support: a logger writing JSON lines into a temporary file, and the
// lines written so far read back, raw or parsed.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>

#include "pkg/logger/logger.h"

namespace pkg::logger::testing {

// Level `level`, JSON, no stack traces: what a test usually wants to read.
pkg::logger::Config CaptureConfig(std::string level = "debug");

class CapturedLog {
 public:
  // The encoding is JSON whatever `config` says: the readers below parse it.
  explicit CapturedLog(pkg::logger::Config config = CaptureConfig());
  ~CapturedLog();
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  const pkg::logger::Logger& logger() const { return logger_; }

  // Everything written so far.
  std::string Text() const;
  // Each line without its line break; a last line without one is kept.
  std::vector<std::string> Lines() const;
  // Each whole line (ended by a line break) parsed as a JSON object.
  std::vector<boost::json::object> Entries() const;
  // The "level" and "msg" of every line, in order.
  std::vector<std::pair<std::string, std::string>> LevelsAndMessages() const;
  // The "msg" of every line at `level`, in order.
  std::vector<std::string> Messages(std::string_view level = "error") const;
  // The "logger" name of every line at `level` (empty when unnamed), in order.
  std::vector<std::string> LoggerNames(std::string_view level = "error") const;
  // Whether a line at `level` has exactly the message `msg`.
  bool Has(std::string_view level, std::string_view msg) const;

 private:
  std::vector<std::string> Field(std::string_view level, std::string_view key) const;

  int fd_;
  std::string path_;
  pkg::logger::Logger logger_;
};

}  // namespace pkg::logger::testing
