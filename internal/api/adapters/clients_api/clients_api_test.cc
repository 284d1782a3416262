/*
 * Checks the directory client against a StandInServer: the values it returns, the requests the
 * server received and the error lines it logs. The fixture gives each test its own server,
 * captured log and context. A test may first inject a delay or an error for one method, then makes
 * a client with Client() and calls it. Replies built by hand go straight to AccountFromReply,
 * without a server call.
 */
#include "internal/api/adapters/clients_api/clients_api.h"

#include <gtest/gtest.h>

#include "api_clients/api_clients.pb.h"

#include "devtools/platform-standin/testing/fixture.h"
#include "internal/api/adapters/clients_api/mapping.h"
#include "pkg/core/request_values.h"
#include "pkg/logger/testing/captured_log.h"
#include "test/support/process.h"

namespace adapters::clients_api {
namespace {

using pkg::logger::testing::CapturedLog;
using standin::testing::Ids;
using standin::testing::StandInServer;

// Turns a result into text, so that one EXPECT_EQ checks both that a call failed and with which
// code and message; a success reads "OK".
template <class T>
std::string Text(const pkg::Result<T>& r) {
  return r ? "OK" : r.error().Text();
}

// Full method names, the keys under which the server records calls and takes injected faults.
constexpr const char* kGetUser = "/proto.ApiClients/GetUserByID";
constexpr const char* kGetOrgs = "/proto.ApiClients/GetOrganizationIDsByDomainNames";

class ClientsApiTest : public ::testing::Test {
 protected:
  // Makes a client with the given requestTimeOut on the server's entry. A failed build is reported
  // with EXPECT, as ASSERT needs a void function, and gives null.
  std::shared_ptr<User> Client(std::chrono::nanoseconds timeout = std::chrono::seconds(5)) {
    auto entry = server.Entry();
    entry.RequestTimeOut = timeout;
    auto client = NewClient(entry, log.logger());
    EXPECT_TRUE(client.has_value());
    return client ? *client : nullptr;
  }

  StandInServer server;
  CapturedLog log;
  // The calls made with this context carry its metadata; the first test checks that it reaches the
  // server.
  const pkg::Context ctx = pkg::Context::Background().WithValue(
      pkg::kOutgoingMetadata, pkg::Metadata{{"x-request-id", "rid-9"}});
};

TEST_F(ClientsApiTest, GetUserByIDMapsTheAccount) {
  auto account = Client()->GetUserByID(ctx, Ids::kAlice);
  ASSERT_TRUE(account.has_value()) << Text(account);
  EXPECT_EQ(account->User.ID, Ids::kAlice);
  EXPECT_EQ(account->User.Login, "alice");
  EXPECT_EQ(account->User.Name, "Alice Example");
  EXPECT_EQ(account->User.Initials, "AE");
  EXPECT_EQ(account->User.AvatarHTTPPath, "/avatars/alice.png");
  EXPECT_EQ(account->User.DomainID, "d-1");
  EXPECT_EQ(account->User.Email, "alice@acme.example");
  EXPECT_EQ(account->Roles, (std::vector<std::string>{"user", "editor"}));
  EXPECT_EQ(account->Organization.ID, Ids::kOrg);
  EXPECT_EQ(account->Organization.Name, "Acme");
  EXPECT_EQ(account->Organization.Description, "The test organisation");
  EXPECT_EQ(account->Organization.CreatedAt, "2023-05-06T07:08:09Z");
  // ASSERT stops the test here, before Groups[1] could be read out of bounds.
  ASSERT_EQ(account->Organization.Groups.size(), 2u);
  EXPECT_EQ(account->Organization.Groups[1].ID, "g2");
  EXPECT_EQ(account->Organization.Groups[1].Name, "viewers");

  auto calls = server.Calls(kGetUser);
  ASSERT_EQ(calls.size(), 1u);
  proto::GetUserByIDRequest req;
  calls[0].request().UnpackTo(&req);
  EXPECT_EQ(req.user_id(), Ids::kAlice);
  // The client does not set this flag, so it arrives as the proto default.
  EXPECT_FALSE(req.is_ignore_deleted_at());
  EXPECT_EQ(standin::testing::MetadataValue(calls[0], "x-request-id"), "rid-9");
}

TEST_F(ClientsApiTest, ReplyWithoutOrganizationGivesAnEmptyOne) {
  auto account = Client()->GetUserByID(ctx, Ids::kBob);
  ASSERT_TRUE(account.has_value()) << Text(account);
  EXPECT_EQ(account->User.Login, "bob");
  EXPECT_TRUE(account->Organization.ID.empty());
  EXPECT_TRUE(account->Organization.Name.empty());
  EXPECT_TRUE(account->Organization.CreatedAt.empty());
  EXPECT_TRUE(account->Organization.Groups.empty());

  // Neither user nor organisation: both present and empty.
  auto empty = AccountFromReply(proto::UserResponse());
  EXPECT_TRUE(empty.User.ID.empty() && empty.User.Email.empty());
  EXPECT_TRUE(empty.Roles.empty() && empty.Organization.Groups.empty());
}

// The reply has two role lists; the one inside the user must not leak into the account.
TEST_F(ClientsApiTest, OnlyTopLevelRolesCount) {
  proto::UserResponse reply;
  reply.mutable_user()->add_roles("inner");
  reply.add_roles("outer");
  EXPECT_EQ(AccountFromReply(reply).Roles, std::vector<std::string>{"outer"});
}

TEST_F(ClientsApiTest, ZeroRequestTimeoutFailsAtOnce) {
  auto client = Client(std::chrono::nanoseconds(0));
  const auto start = std::chrono::steady_clock::now();
  auto account = client->GetUserByID(ctx, Ids::kAlice);
  EXPECT_LT(std::chrono::steady_clock::now() - start,
            testsupport::Scaled(std::chrono::milliseconds(100)));
  EXPECT_EQ(Text(account), "rpc error: code = DeadlineExceeded desc = context deadline exceeded");
  // The server saw no call: the expired deadline ended it before it got there.
  EXPECT_TRUE(server.Calls(kGetUser).empty());
  EXPECT_EQ(log.Messages(),
            std::vector<std::string>{"capi GetUserByID err:rpc error: code = DeadlineExceeded "
                                     "desc = context deadline exceeded"});
}

TEST_F(ClientsApiTest, RequestTimeoutBoundsTheCall) {
  // Code 0 injects no error, only the delay. The server answers after 5 s and the client gives up
  // after 100 ms, so the answer cannot win the race.
  server.Inject(kGetUser, 0, "", /*delay_ms=*/5000);
  auto account = Client(std::chrono::milliseconds(100))->GetUserByID(ctx, Ids::kAlice);
  EXPECT_EQ(Text(account), "rpc error: code = DeadlineExceeded desc = context deadline exceeded");
}

// The ID is well formed but unknown, so the error comes from the server and must pass through with
// its code and text unchanged.
TEST_F(ClientsApiTest, UnknownUserReturnsTheDirectoryError) {
  auto account = Client()->GetUserByID(ctx, "11111111-2222-4333-8444-555555555555");
  EXPECT_EQ(Text(account), "rpc error: code = NotFound desc = user not found");
  EXPECT_EQ(log.Messages(),
            std::vector<std::string>{
                "capi GetUserByID err:rpc error: code = NotFound desc = user not found"});
}

TEST_F(ClientsApiTest, OrganizationIDsByDomainNames) {
  // The entry's requestTimeOut bounds this call too: a short one ends it,
  // a longer one lets a slow answer arrive.
  server.Inject(kGetOrgs, 0, "", /*delay_ms=*/200, /*times=*/2);
  // 20 ms against a 200 ms delay. The text is not the "context deadline exceeded" of the
  // GetUserByID tests, because this limit is not set on the call's context.
  EXPECT_EQ(Text(Client(std::chrono::milliseconds(20))->GetPairsSuffixOrganizationID(ctx, {"x"})),
            "rpc error: code = DeadlineExceeded desc = Deadline Exceeded");
  // Uses the second delayed answer: 200 ms fit in the default 5 s. The unknown name is just
  // missing from the map, not an error.
  auto pairs = Client()->GetPairsSuffixOrganizationID(ctx, {"unknown.example", "acme.example"});
  ASSERT_TRUE(pairs.has_value()) << Text(pairs);
  EXPECT_EQ(*pairs, (std::map<std::string, std::string>{{"acme.example", Ids::kOrg}}));
  proto::GetOrganizationIDsByDomainNamesRequest req;
  // back() is the latest recorded call, the one that succeeded; the timed-out call may have been
  // recorded before it.
  server.Calls(kGetOrgs).back().request().UnpackTo(&req);
  EXPECT_EQ(std::vector<std::string>(req.domainnames().begin(), req.domainnames().end()),
            (std::vector<std::string>{"unknown.example", "acme.example"}));
}

TEST_F(ClientsApiTest, OrganizationLookupFailureIsLoggedWithTheNames) {
  server.Inject(kGetOrgs, grpc::StatusCode::UNAVAILABLE, "directory down");
  auto pairs = Client()->GetPairsSuffixOrganizationID(ctx, {"a.example", "b.example"});
  EXPECT_EQ(Text(pairs), "rpc error: code = Unavailable desc = directory down");
  // The trailing blank after the names is part of the logged format.
  EXPECT_EQ(log.Messages(),
            std::vector<std::string>{
                "GetPairsSuffixOrganizationID capi method GetOrganizationIDsByDomainNames "
                "err:rpc error: code = Unavailable desc = directory down when domain names: "
                "[a.example b.example] "});
}

}  // namespace
}  // namespace adapters::clients_api
