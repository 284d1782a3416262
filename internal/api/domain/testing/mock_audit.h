// A gMock double of domain::Audit (the audit trail), for tests of the routes
// that report changes.
#pragma once

#include <gmock/gmock.h>

#include "internal/api/domain/audit.h"

namespace domain::testing {

class MockAudit : public Audit {
 public:
  MOCK_METHOD(pkg::Status, SendAuditMessage,
              (const pkg::Context& ctx, std::string_view message_type, std::string_view payload,
               (const std::map<std::string, std::string>&)headers, std::string_view user_id,
               std::string_view user_ip),
              (const, override));
};

}  // namespace domain::testing
