// The audit service as the rest of the service sees it.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "pkg/core/context.h"
#include "pkg/core/error.h"

namespace adapters {

// Implementations are safe for concurrent use.
class AuditService {
 public:
  virtual ~AuditService() = default;

  // Sends one report, bounded only by `ctx`. A failed call returns the gRPC
  // error ("rpc error: code = ... desc = ..."); the report is then lost.
  virtual pkg::Status Hit(const pkg::Context& ctx, std::string_view message_type,
                          std::string_view payload,
                          const std::map<std::string, std::string>& headers,
                          std::string_view user_id, std::string_view user_ip) const = 0;
};

}  // namespace adapters
