// Test support: a logger writing JSON lines at level "debug" into a temporary
// file, and the text written so far read back.
#pragma once

#include <string>

#include "pkg/logger/logger.h"

namespace pkg::logger::testing {

class CapturedLog {
 public:
  CapturedLog();
  ~CapturedLog();
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  // Everything written so far.
  std::string Text() const;

  pkg::logger::Logger logger;

 private:
  int fd_;
  std::string path_;
};

}  // namespace pkg::logger::testing
