// The audit client: AuditService over gRPC (st_audit_service.AuditService).
#pragma once

#include <memory>

#include "internal/api/adapters/audit_service.h"
#include "pkg/config/common.h"
#include "pkg/logger/logger.h"

namespace adapters::audit_service {

// Builds the audit client from its client entry ("audit_service"). Reports
// are bounded by the caller's context and by the entry's requestTimeOut (30 s
// when that is zero). A failed report is logged as "Hit error <error>" at error level
// on `logger` and returned unchanged. Errors: those of the connection factory.
pkg::Result<std::shared_ptr<AuditService>> NewClient(const pkg::config::GRPCClient& entry,
                                                     pkg::logger::Logger logger);

}  // namespace adapters::audit_service
