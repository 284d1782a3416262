/*
 * Gives a test a logger whose output it can query. The constructor opens a temporary file and
 * builds the logger on its descriptor; the readers fetch the whole file again on each call, so
 * their results grow as logging goes on. Text() is the base: Lines() splits it, Entries() parses
 * it, and the queries by level, key or message work on the parsed entries.
 */
#include "pkg/logger/testing/captured_log.h"

#include <unistd.h>

#include <stdexcept>

#include <boost/json/parse.hpp>

namespace pkg::logger::testing {

namespace {

// A missing key and a value that is not a string both give an empty string, so callers cannot tell
// these cases from an empty value.
std::string String(const boost::json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

}  // namespace

pkg::logger::Config CaptureConfig(std::string level) {
  pkg::logger::Config c;
  c.Level = std::move(level);
  c.Encoding = "json";
  c.DisableStacktrace = true;
  return c;
}

CapturedLog::CapturedLog(pkg::logger::Config config) {
  // mkstemp replaces the X characters in place, so the name has to be a writable array and is
  // copied to path_ only afterwards.
  char name[] = "/tmp/captured-log-XXXXXX";
  fd_ = mkstemp(name);
  if (fd_ < 0) throw std::runtime_error("CapturedLog: no temporary file");
  path_ = name;
  config.Encoding = "json";
  auto made = pkg::logger::NewLogger(config, fd_);
  // The destructor does not run when a constructor throws, so the descriptor and the file must be
  // released here.
  if (!made) {
    close(fd_);
    unlink(path_.c_str());
    throw std::runtime_error("CapturedLog: " + made.error().Text());
  }
  logger_ = *made;
}

CapturedLog::~CapturedLog() {
  close(fd_);
  unlink(path_.c_str());
}

std::string CapturedLog::Text() const {
  // pread leaves the logger's file offset where it is.
  std::string all;
  char buf[4096];
  off_t off = 0;
  // The offset advances by the bytes actually read, so short reads are joined correctly. A result
  // of 0 or -1 ends the loop.
  for (ssize_t n; (n = pread(fd_, buf, sizeof buf, off)) > 0; off += n) {
    all.append(buf, static_cast<size_t>(n));
  }
  return all;
}

std::vector<std::string> CapturedLog::Lines() const {
  const std::string all = Text();
  std::vector<std::string> lines;
  for (size_t start = 0; start < all.size();) {
    size_t nl = all.find('\n', start);
    // An unfinished last line runs to the end of the text: "a\nb" gives "a" and "b", while "a\n"
    // gives just "a", because start then equals the size.
    if (nl == std::string::npos) nl = all.size();
    lines.push_back(all.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}

std::vector<boost::json::object> CapturedLog::Entries() const {
  // Only whole lines: a logger on another thread may be half-way through
  // the last one.
  const std::string all = Text();
  std::vector<boost::json::object> out;
  for (size_t start = 0, nl; (nl = all.find('\n', start)) != std::string::npos; start = nl + 1) {
    // parse throws when a finished line is not valid JSON, so broken output makes the test fail
    // instead of being skipped.
    out.push_back(boost::json::parse(std::string_view(all).substr(start, nl - start)).as_object());
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> CapturedLog::LevelsAndMessages() const {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& o : Entries()) out.emplace_back(String(o, "level"), String(o, "msg"));
  return out;
}

std::vector<std::string> CapturedLog::Field(std::string_view level, std::string_view key) const {
  std::vector<std::string> out;
  for (const auto& o : Entries()) {
    // A line at the level that lacks the key still adds an empty string, which keeps one result
    // per matching line.
    if (String(o, "level") == level) out.push_back(String(o, key));
  }
  return out;
}

std::vector<std::string> CapturedLog::Messages(std::string_view level) const {
  return Field(level, "msg");
}

std::vector<std::string> CapturedLog::LoggerNames(std::string_view level) const {
  return Field(level, "logger");
}

bool CapturedLog::Has(std::string_view level, std::string_view msg) const {
  // Reads and parses the file again on each call, so a message logged after an earlier false
  // result can be found.
  for (const auto& [l, m] : LevelsAndMessages()) {
    if (l == level && m == msg) return true;
  }
  return false;
}

}  // namespace pkg::logger::testing
