/*
 * Turns each audit report into one gRPC message and sends it over a connection shared by the
 * client's calls. NewClient obtains that connection first and builds a Client around it only on
 * success. Hit then goes from mapping to call to status, keeping no state between reports.
 */
#include "internal/api/adapters/audit_service/audit_service.h"

#include "st_audit_service/audit_service.grpc.pb.h"

#include "internal/api/adapters/audit_service/mapping.h"
#include "pkg/api/grpc/client/call.h"
#include "pkg/api/grpc/client/client.h"

namespace adapters::audit_service {
namespace {

class Client final : public AuditService {
 public:
  Client(std::shared_ptr<const pkg::grpc_client::Connection> connection, pkg::logger::Logger logger)
      : client_(std::move(connection)), logger_(std::move(logger)) {}

  pkg::Status Hit(const pkg::Context& ctx, std::string_view message_type, std::string_view payload,
                  const std::map<std::string, std::string>& headers, std::string_view user_id,
                  std::string_view user_ip) const override {
    // The clock is read here, before the call, so the stamp handed to the mapping excludes the
    // time spent sending.
    const auto message = BuildMessage(message_type, payload, headers, user_id, user_ip,
                                      std::chrono::system_clock::now());
    // The reply carries no data; the outcome is known from the status alone.
    google::protobuf::Empty resp;
    auto st = pkg::grpc_client::Call(
        ctx, client_, &st_audit_service::AuditService::StubInterface::async_interface::Hit, message,
        &resp);
    // Logging does not consume the failure: the caller still receives the same status.
    if (!st) logger_.Errorf("Hit error %v", st.error());
    return st;
  }

 private:
  pkg::grpc_client::Stubs<st_audit_service::AuditService> client_;
  pkg::logger::Logger logger_;
};

}  // namespace

pkg::Result<std::shared_ptr<AuditService>> NewClient(const pkg::config::GRPCClient& entry,
                                                     pkg::logger::Logger logger) {
  auto connection = pkg::grpc_client::New(entry);
  if (!connection) return pkg::Fail(connection.error());
  return std::make_shared<Client>(std::move(*connection), std::move(logger));
}

}  // namespace adapters::audit_service
