// The user lookup service as the route handlers see it.
#pragma once

#include <string>
#include <string_view>

#include "internal/api/models/user.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"

namespace domain {

// Implementations are safe for concurrent use.
class User {
 public:
  virtual ~User() = default;

  // The account of a user, or the directory's error.
  virtual pkg::Result<models::UserAccount> GetUserByID(const pkg::Context& ctx,
                                                       std::string_view user_id) const = 0;
  // The ID of the organisation with the domain name `org_name`, or empty text
  // when the directory does not know it (which is not an error).
  virtual pkg::Result<std::string> GetOrganizationIDByOrgName(const pkg::Context& ctx,
                                                              std::string_view org_name) const = 0;
};

}  // namespace domain
