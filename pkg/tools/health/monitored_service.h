// One component checked by the readiness endpoint.
#pragma once

#include <string>

#include "pkg/core/error.h"

namespace pkg::tools::health {

// Returned by Check() of a component that has nothing to check; such a
// component is left out of the readiness answer.
inline constexpr const char* kComponentNotInitialized = "component not initialized";

// Status texts a failing component gives the whole service.
inline constexpr const char* kStatusOK = "OK";
inline constexpr const char* kStatusWarn = "WARN";
inline constexpr const char* kStatusFail = "FAIL";

class MonitoredService {
 public:
  virtual ~MonitoredService() = default;
  // No error when the component is usable. Safe for concurrent calls.
  virtual Status Check() = 0;
  // "WARN" or "FAIL": the status the service takes when Check() fails.
  virtual std::string ErrorStatus() const = 0;
  virtual std::string Name() const = 0;
};

}  // namespace pkg::tools::health
