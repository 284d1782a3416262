// The audit domain service: turns a report into one call of the audit service.
#pragma once

#include <memory>

#include "internal/api/adapters/audit_service.h"
#include "internal/api/domain/audit.h"
#include "pkg/logger/logger.h"
#include "pkg/tracing/tracing.h"

namespace domain::audit {

class Interactor final : public domain::Audit {
 public:
  Interactor(pkg::logger::Logger logger, std::shared_ptr<const adapters::AuditService> adapter);

  // Hit in the span "audit.SendAuditMessage"; a failure is logged as
  // "Hit error <error>" on the "domain - Audit" logger and returned.
  pkg::Status SendAuditMessage(const pkg::Context& ctx, std::string_view message_type,
                               std::string_view payload,
                               const std::map<std::string, std::string>& headers,
                               std::string_view user_id, std::string_view user_ip) const override;

 private:
  pkg::logger::Logger logger_;
  std::shared_ptr<const adapters::AuditService> adapter_;
  pkg::tracing::Tracer tracer_;
};

// Names a child of `logger` "domain - Audit" and takes the tracer "domain".
std::shared_ptr<Interactor> NewInteractor(pkg::logger::Logger logger,
                                          std::shared_ptr<const adapters::AuditService> adapter);

}  // namespace domain::audit
