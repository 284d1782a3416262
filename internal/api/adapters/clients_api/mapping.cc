/*
 * Copies a directory reply field by field into the service's own account record. It reports no
 * errors: values are taken over without parsing or checking, so an incomplete reply yields empty
 * strings and lists.
 */
#include "internal/api/adapters/clients_api/mapping.h"

namespace adapters::clients_api {

models::UserAccount AccountFromReply(const proto::UserResponse& reply) {
  models::UserAccount account;
  // Reading an absent message field gives its empty default.
  const auto& u = reply.user();
  account.User = models::User{
      .ID = u.id(),
      .Login = u.login(),
      .Name = u.name(),
      .Initials = u.initials(),
      .AvatarHTTPPath = u.avatar_http_path(),
      .DomainID = u.domain_id(),
      .Email = u.email(),
  };
  // Top-level roles only; the user message has a roles list of its own, which is ignored.
  account.Roles.assign(reply.roles().begin(), reply.roles().end());
  const auto& o = reply.organization();
  account.Organization.ID = o.id();
  account.Organization.Name = o.name();
  account.Organization.Description = o.description();
  account.Organization.CreatedAt = o.created_at();
  for (const auto& g : o.groups()) {
    account.Organization.Groups.push_back(
        models::OrganizationGroup{.ID = g.id(), .Name = g.name()});
  }
  return account;
}

}  // namespace adapters::clients_api
