/*
 * Passes each audit report to the audit service adapter inside a tracing span and hands the
 * adapter's status back as it is. Nothing is kept between calls and nothing is retried here.
 */
#include "internal/api/domain/audit/interactor.h"

namespace domain::audit {

Interactor::Interactor(pkg::logger::Logger logger,
                       std::shared_ptr<const adapters::AuditService> adapter)
    : logger_(std::move(logger)),
      adapter_(std::move(adapter)),
      tracer_(pkg::tracing::GetTracer("domain")) {}

pkg::Status Interactor::SendAuditMessage(const pkg::Context& ctx, std::string_view message_type,
                                         std::string_view payload,
                                         const std::map<std::string, std::string>& headers,
                                         std::string_view user_id, std::string_view user_ip) const {
  auto [span_ctx, span] = tracer_.Start(ctx, "audit.SendAuditMessage");
  auto st = adapter_->Hit(span_ctx, message_type, payload, headers, user_id, user_ip);
  if (!st) logger_.Errorf("Hit error %v", st.error());
  return st;
}

// The logger is named here and not in the constructor, so an Interactor built directly logs under
// whatever name its logger already has.
std::shared_ptr<Interactor> NewInteractor(pkg::logger::Logger logger,
                                          std::shared_ptr<const adapters::AuditService> adapter) {
  return std::make_shared<Interactor>(logger.Named("domain - Audit"), std::move(adapter));
}

}  // namespace domain::audit
