/*
 * Answers the User interface's lookups with gRPC calls to the clients directory over one
 * connection. Each lookup fills a request, sends it through pkg::grpc_client::Call and turns the
 * reply into plain values; a failed call is logged and its error passed on. NewClient makes the
 * connection first and builds a ClientsApi only if that worked. The lookups are const and change
 * no member.
 */
#include "internal/api/adapters/clients_api/clients_api.h"

#include <algorithm>
#include <chrono>

#include "api_clients/api_clients.grpc.pb.h"

#include "internal/api/adapters/clients_api/mapping.h"
#include "pkg/api/grpc/client/call.h"
#include "pkg/api/grpc/client/client.h"

namespace adapters::clients_api {
namespace {

// The callback-API methods of the directory's stub.
using Stub = proto::ApiClients::StubInterface::async_interface;

// Longer timeouts are cut to this, so that adding one to the clock cannot
// overflow; a century is "no limit" for any call.
constexpr std::chrono::nanoseconds kLongestTimeout = std::chrono::hours(24 * 365 * 100);

// The names as one text, "[a b c]".
std::string Bracketed(const std::vector<std::string>& names) {
  std::string out = "[";
  for (size_t i = 0; i < names.size(); ++i) {
    // A space goes before every name but the first: no names give "[]", two give "[a b]".
    if (i > 0) out += ' ';
    out += names[i];
  }
  return out + "]";
}

class ClientsApi final : public User {
 public:
  // std::min cuts from above only: a timeout of 200 years becomes 100, while zero stays zero.
  ClientsApi(std::shared_ptr<const pkg::grpc_client::Connection> connection,
             pkg::logger::Logger logger, std::chrono::nanoseconds timeout)
      : client_(std::move(connection)),
        logger_(std::move(logger)),
        timeout_(std::min(timeout, kLongestTimeout)) {}

  pkg::Result<models::UserAccount> GetUserByID(const pkg::Context& ctx,
                                               std::string_view user_id) const override {
    proto::GetUserByIDRequest req;
    req.set_user_id(std::string(user_id));
    proto::UserResponse resp;
    // Derived from the caller's context, so a shorter deadline already set there still holds.
    const pkg::Context call_ctx = ctx.WithTimeout(timeout_);
    if (auto st = pkg::grpc_client::Call(call_ctx, client_, &Stub::GetUserByID, req, &resp); !st) {
      logger_.Errorf("capi GetUserByID err:%v", st.error());
      return pkg::Fail(st.error());
    }
    return AccountFromReply(resp);
  }

  pkg::Result<std::map<std::string, std::string>> GetPairsSuffixOrganizationID(
      const pkg::Context& ctx, const std::vector<std::string>& domain_names) const override {
    proto::GetOrganizationIDsByDomainNamesRequest req;
    for (const auto& name : domain_names) req.add_domainnames(name);
    proto::GetOrganizationIDsByDomainNamesResponse resp;
    // The context goes in as given: timeout_ is not applied here, so any further limit comes from
    // the connection.
    if (auto st = pkg::grpc_client::Call(ctx, client_, &Stub::GetOrganizationIDsByDomainNames, req,
                                         &resp);
        !st) {
      logger_.Errorf(
          "GetPairsSuffixOrganizationID capi method GetOrganizationIDsByDomainNames err:%v when "
          "domain names: %v ",
          st.error(), Bracketed(domain_names));
      return pkg::Fail(st.error());
    }
    // Copied out of the reply, which ends with this method, into a map ordered by domain name.
    return std::map<std::string, std::string>(resp.organizationids().begin(),
                                              resp.organizationids().end());
  }

 private:
  pkg::grpc_client::Stubs<proto::ApiClients> client_;
  pkg::logger::Logger logger_;
  std::chrono::nanoseconds timeout_;
};

}  // namespace

pkg::Result<std::shared_ptr<User>> NewClient(const pkg::config::GRPCClient& entry,
                                             pkg::logger::Logger logger) {
  auto connection = pkg::grpc_client::New(entry);
  if (!connection) return pkg::Fail(connection.error());
  return std::make_shared<ClientsApi>(std::move(*connection), std::move(logger),
                                      entry.RequestTimeOut);
}

}  // namespace adapters::clients_api
