/*
 * Answers account and organisation lookups by forwarding them to the adapter inside a tracing
 * span. The organisation lookup narrows a query that takes a list of names and yields pairs down
 * to one ID.
 */
#include "internal/api/domain/user/interactor.h"

namespace domain::user {

Interactor::Interactor(pkg::logger::Logger logger, std::shared_ptr<const adapters::User> adapter)
    : logger_(std::move(logger)),
      adapter_(std::move(adapter)),
      tracer_(pkg::tracing::GetTracer("domain")) {}

pkg::Result<models::UserAccount> Interactor::GetUserByID(const pkg::Context& ctx,
                                                         std::string_view user_id) const {
  // The adapter gets span_ctx instead of ctx, which ties its work to this span. The span object
  // lives until the return, so it covers the call.
  auto [span_ctx, span] = tracer_.Start(ctx, "domain.GetUserByID");
  return adapter_->GetUserByID(span_ctx, user_id);
}

pkg::Result<std::string> Interactor::GetOrganizationIDByOrgName(const pkg::Context& ctx,
                                                                std::string_view org_name) const {
  auto [span_ctx, span] = tracer_.Start(ctx, "domain.GetOrganizationIDByOrgName");
  const std::string name(org_name);
  auto pairs = adapter_->GetPairsSuffixOrganizationID(span_ctx, {name});
  if (!pairs) {
    logger_.Errorf("GetOrganizationIDByOrgName GetPairsSuffixOrganizationID from adapter error: %v",
                   pairs.error());
    return pkg::Fail(pairs.error());
  }
  // A name without a pair is a success with empty text, so callers must check for that as well as
  // for an error.
  auto it = pairs->find(name);
  return it == pairs->end() ? std::string() : it->second;
}

std::shared_ptr<Interactor> NewInteractor(pkg::logger::Logger logger,
                                          std::shared_ptr<const adapters::User> adapter) {
  return std::make_shared<Interactor>(std::move(logger), std::move(adapter));
}

}  // namespace domain::user
