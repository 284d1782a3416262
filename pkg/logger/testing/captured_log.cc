#include "pkg/logger/testing/captured_log.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace pkg::logger::testing {

CapturedLog::CapturedLog() {
  char name[] = "/tmp/captured-log-XXXXXX";
  fd_ = mkstemp(name);
  if (fd_ < 0) throw std::runtime_error("CapturedLog: no temporary file");
  path_ = name;
  pkg::logger::Config c;
  c.Level = "debug";
  c.Encoding = "json";
  logger = *pkg::logger::NewLogger(c, fd_);
}

CapturedLog::~CapturedLog() {
  close(fd_);
  unlink(path_.c_str());
}

std::string CapturedLog::Text() const {
  std::ifstream in(path_);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace pkg::logger::testing
