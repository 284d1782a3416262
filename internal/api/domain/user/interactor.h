// The user domain service: account and organisation lookups in the clients
// directory.
#pragma once

#include <memory>

#include "internal/api/adapters/user.h"
#include "internal/api/domain/user.h"
#include "pkg/logger/logger.h"
#include "pkg/tracing/tracing.h"

namespace domain::user {

class Interactor final : public domain::User {
 public:
  Interactor(pkg::logger::Logger logger, std::shared_ptr<const adapters::User> adapter);

  // Passes the directory's result on unchanged, in the span "domain.GetUserByID".
  pkg::Result<models::UserAccount> GetUserByID(const pkg::Context& ctx,
                                               std::string_view user_id) const override;
  // In the span "domain.GetOrganizationIDByOrgName"; a failure is logged.
  pkg::Result<std::string> GetOrganizationIDByOrgName(const pkg::Context& ctx,
                                                      std::string_view org_name) const override;

 private:
  pkg::logger::Logger logger_;
  std::shared_ptr<const adapters::User> adapter_;
  pkg::tracing::Tracer tracer_;
};

// Takes the tracer "domain" from the process-wide provider.
std::shared_ptr<Interactor> NewInteractor(pkg::logger::Logger logger,
                                          std::shared_ptr<const adapters::User> adapter);

}  // namespace domain::user
