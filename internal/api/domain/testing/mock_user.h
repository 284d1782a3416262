// A gMock double of domain::User (the user lookup), for tests of its callers.
#pragma once

#include <gmock/gmock.h>

#include "internal/api/domain/user.h"

namespace domain::testing {

class MockUser : public User {
 public:
  MOCK_METHOD(pkg::Result<models::UserAccount>, GetUserByID,
              (const pkg::Context& ctx, std::string_view user_id), (const, override));
  MOCK_METHOD(pkg::Result<std::string>, GetOrganizationIDByOrgName,
              (const pkg::Context& ctx, std::string_view org_name), (const, override));
};

}  // namespace domain::testing
