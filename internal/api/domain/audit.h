// The audit trail as the route handlers see it.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "pkg/core/context.h"
#include "pkg/core/error.h"

namespace domain {

// Implementations are safe for concurrent use.
class Audit {
 public:
  virtual ~Audit() = default;

  // Reports one change: its type ("vido_record_uploaded", ...), the JSON
  // payload, request headers worth keeping, the acting user's ID and address.
  // Sent once under `ctx`; a failure is returned (and the report is lost).
  virtual pkg::Status SendAuditMessage(const pkg::Context& ctx, std::string_view message_type,
                                       std::string_view payload,
                                       const std::map<std::string, std::string>& headers,
                                       std::string_view user_id,
                                       std::string_view user_ip) const = 0;
};

}  // namespace domain
