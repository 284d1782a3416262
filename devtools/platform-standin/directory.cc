// The played clients directory, proto.ApiClients: users and organisations of
// the seed.
#include "devtools/platform-standin/services.h"

namespace standin {

// Looks up users by ID and organisations by domain name in s_->state_, without changing it. As in
// the catalogue, the work runs in a lambda given to StandIn::Handle.
class StandIn::Directory final : public proto::ApiClients::CallbackService {
 public:
  explicit Directory(StandIn* s) : s_(s) {}

  Reactor* GetUserByID(CallbackServerContext* ctx, const proto::GetUserByIDRequest* req,
                       proto::UserResponse* resp) override {
    return s_->Handle(ctx, "/proto.ApiClients/GetUserByID", *req, [=, this]() -> Status {
      auto id = CanonicalID(req->user_id());
      if (!id) return InvalidID("user_id");
      auto it = s_->state_.users.find(*id);
      if (it == s_->state_.users.end()) return kUserNotFound;
      const auto& u = it->second;
      // A user with a deletion time is reported exactly like an unknown one, unless the request
      // asks to ignore that time.
      if (!u.user.deleted_at().empty() && !req->is_ignore_deleted_at()) return kUserNotFound;
      *resp->mutable_user() = u.user;
      for (const auto& role : u.roles) resp->add_roles(role);
      // A user whose organisation is empty or unknown still gets an OK reply, with the
      // organisation left unset.
      if (auto org = s_->state_.organizations.find(u.organization);
          org != s_->state_.organizations.end()) {
        *resp->mutable_organization() = org->second.organization;
      }
      return Status::OK;
    });
  }

  Reactor* GetOrganizationIDsByDomainNames(
      CallbackServerContext* ctx, const proto::GetOrganizationIDsByDomainNamesRequest* req,
      proto::GetOrganizationIDsByDomainNamesResponse* resp) override {
    return s_->Handle(ctx, "/proto.ApiClients/GetOrganizationIDsByDomainNames", *req,
                      [=, this]() -> Status {
                        auto& out = *resp->mutable_organizationids();
                        // Names are compared exactly with each organisation's domains. A name that
                        // matches none is simply absent from the reply, and if two organisations
                        // list the same domain, the last one visited wins.
                        for (const auto& name : req->domainnames()) {
                          for (const auto& [id, org] : s_->state_.organizations) {
                            for (const auto& d : org.domains) {
                              if (d == name) out[name] = id;
                            }
                          }
                        }
                        return Status::OK;
                      });
  }

 private:
  StandIn* s_;
};

std::unique_ptr<::grpc::Service> StandIn::NewDirectory(StandIn* s) {
  return std::make_unique<Directory>(s);
}

}  // namespace standin
