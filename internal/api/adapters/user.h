// The clients directory as the rest of the service sees it.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api/models/user.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"

namespace adapters {

// Failed calls return the gRPC error ("rpc error: code = ... desc = ...").
// Implementations are safe for concurrent use.
class User {
 public:
  virtual ~User() = default;

  // The user's account, looked up under `ctx` and the entry's own request
  // timeout, whichever ends first.
  virtual pkg::Result<models::UserAccount> GetUserByID(const pkg::Context& ctx,
                                                       std::string_view user_id) const = 0;
  // Organisation IDs by domain name; names the directory does not know are
  // absent from the map.
  virtual pkg::Result<std::map<std::string, std::string>> GetPairsSuffixOrganizationID(
      const pkg::Context& ctx, const std::vector<std::string>& domain_names) const = 0;
};

}  // namespace adapters
