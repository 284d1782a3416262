#include "internal/api/domain/user/interactor.h"

#include <gtest/gtest.h>

#include "devtools/platform-standin/testing/fixture.h"
#include "internal/api/adapters/clients_api/clients_api.h"
#include "pkg/logger/testing/captured_log.h"

namespace domain::user {
namespace {

using pkg::logger::testing::CapturedLog;
using standin::testing::Ids;
using standin::testing::StandInServer;

class UserInteractorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto adapter = adapters::clients_api::NewClient(server.Entry(), log.logger());
    // A fatal failure here keeps the test body from running, so users is never used while null.
    ASSERT_TRUE(adapter.has_value());
    users = NewInteractor(log.logger(), *adapter);
  }

  // Members are destroyed in reverse order, so users, and the adapter it holds, goes before the
  // log and the server.
  StandInServer server;
  CapturedLog log;
  std::shared_ptr<Interactor> users;
  const pkg::Context ctx = pkg::Context::Background();
};

TEST_F(UserInteractorTest, GetUserByIDPassesTheAccountOn) {
  auto account = users->GetUserByID(ctx, Ids::kAlice);
  ASSERT_TRUE(account.has_value()) << account.error().Text();
  EXPECT_EQ(account->User.Login, "alice");
  EXPECT_EQ(account->Organization.ID, Ids::kOrg);
}

TEST_F(UserInteractorTest, OrganizationIDByName) {
  auto known = users->GetOrganizationIDByOrgName(ctx, "acme.example");
  ASSERT_TRUE(known.has_value());
  EXPECT_EQ(*known, Ids::kOrg);
  auto unknown = users->GetOrganizationIDByOrgName(ctx, "nobody.example");
  ASSERT_TRUE(unknown.has_value()) << "an unknown name is not an error";
  EXPECT_EQ(*unknown, "");
  // Covers both lookups above: an unknown name must not be logged as a failure either.
  EXPECT_TRUE(log.Lines().empty());
}

TEST_F(UserInteractorTest, OrganizationLookupFailureIsLoggedByBothLayers) {
  server.Inject("/proto.ApiClients/GetOrganizationIDsByDomainNames", grpc::StatusCode::UNAVAILABLE,
                "down");
  auto id = users->GetOrganizationIDByOrgName(ctx, "acme.example");
  ASSERT_FALSE(id.has_value());
  EXPECT_EQ(id.error().Text(), "rpc error: code = Unavailable desc = down");
  auto messages = log.Messages();
  // Stops the test before messages[1] could be read out of range. The interactor's message comes
  // second because it logs after the adapter has returned.
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[1],
            "GetOrganizationIDByOrgName GetPairsSuffixOrganizationID from adapter error: rpc "
            "error: code = Unavailable desc = down");
}

}  // namespace
}  // namespace domain::user
