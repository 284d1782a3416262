// The played audit service, st_audit_service.AuditService: keeps every message
// with the metadata it came with.
#include "devtools/platform-standin/services.h"

namespace standin {

// Appends one AuditEntry to s_->extra_.audit per handled Hit, in the order the handlers run. The
// work is passed to StandIn::Handle as a lambda that copies the pointers, so they outlast this
// function's own frame.
class StandIn::Audit final : public st_audit_service::AuditService::CallbackService {
 public:
  explicit Audit(StandIn* s) : s_(s) {}

  Reactor* Hit(CallbackServerContext* ctx, const st_audit_service::Message* req, Empty*) override {
    return s_->Handle(ctx, "/st_audit_service.AuditService/Hit", *req, [=, this]() -> Status {
      platform_standin::AuditEntry entry;
      *entry.mutable_message() = *req;
      // A key sent twice gives two entries. Keys and values are string_refs without a terminating
      // zero, so their sizes are passed.
      for (const auto& [key, value] : ctx->client_metadata()) {
        auto* md = entry.add_metadata();
        md->set_key(std::string(key.data(), key.size()));
        md->set_value(std::string(value.data(), value.size()));
      }
      s_->extra_.audit.push_back(std::move(entry));
      return Status::OK;
    });
  }

 private:
  StandIn* s_;
};

std::unique_ptr<::grpc::Service> StandIn::NewAudit(StandIn* s) {
  return std::make_unique<Audit>(s);
}

}  // namespace standin
