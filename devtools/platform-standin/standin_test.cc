#include "devtools/platform-standin/standin.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>

#include "devtools/platform-standin/seed.h"
#include "devtools/platform-standin/testing/fixture.h"

namespace standin {
namespace {

using testing::Ids;
using testing::StandInServer;

// Each case expects the error to name the exact place, so a repeated ID is reported at its second
// use, users[1]. The playlist and channel cases also name an owner who is not listed, yet expect
// the error on another field, so an unknown owner must not be reported before it.
TEST(Seed, RejectsMalformedSeeds) {
  const std::string user = "0b6f1c2e-5a7d-4c3b-9e8f-1a2b3c4d5e6f";
  struct Case {
    std::string yaml;
    std::string error;
  } cases[] = {
      {"[1, 2]", "seed: the document is not a mapping"},
      {"users: [{id: nope}]", "seed: users[0].id: not a UUID: \"nope\""},
      {"users: [{login: x}]", "seed: users[0].id: missing"},
      {"users: [{id: " + user + "}, {id: " + user + "}]", "seed: users[1].id: duplicate ID"},
      {"users: [{id: " + user + ", organization: " + user + "}]",
       "seed: users[0].organization: unknown organisation"},
      {"playlists: [{id: " + user + ", owner: " + user + ", channel: " + user + "}]",
       "seed: playlists[0].channel: unknown channel"},
      {"channels: [{id: " + user + ", owner: " + user + ", created_at: yesterday}]",
       "seed: channels[0].created_at: not an RFC 3339 time"},
      {"tokens: {secret-token: not-a-uuid}", "seed: tokens: a token's user ID is not a UUID"},
      {"users: [", "seed: "},
  };
  for (const auto& c : cases) {
    auto seed = ParseSeed(c.yaml);
    ASSERT_FALSE(seed.has_value()) << c.yaml;
    // Only the start is compared, which lets the unclosed "users: [" case expect just "seed: " and
    // leave the parser's own wording open.
    EXPECT_TRUE(seed.error().Text().starts_with(c.error)) << seed.error().Text();
    EXPECT_FALSE(seed.error().Contains("secret-token")) << "a token leaked into an error";
  }
}

TEST(Seed, CanonicalisesIDs) {
  // The upper-case hex digits must come out in lower case, so 0B6F becomes 0b6f.
  auto seed = ParseSeed("tokens: {t: 0B6F1C2E-5A7D-4C3B-9E8F-1A2B3C4D5E6F}");
  ASSERT_TRUE(seed.has_value()) << seed.error().Text();
  EXPECT_EQ(seed->tokens.at("t"), "0b6f1c2e-5a7d-4c3b-9e8f-1a2b3c4d5e6f");
}

// GoogleTest builds a new fixture object for each test, so log entries, deletions and injections
// do not carry over from one test to the next.
class ControlTest : public ::testing::Test {
 protected:
  // Must stay declared before the stubs: their initialisers ask it for its address, and members
  // are destroyed in reverse order, so the clients go before the server.
  StandInServer server;
  std::unique_ptr<api_video::Api::Stub> api = api_video::Api::NewStub(
      grpc::CreateChannel(server.address(), grpc::InsecureChannelCredentials()));
  std::unique_ptr<platform_standin::Control::Stub> control = platform_standin::Control::NewStub(
      grpc::CreateChannel(server.address(), grpc::InsecureChannelCredentials()));

  // Makes a new ClientContext each time because gRPC does not allow one to be reused for another
  // call. `user` may be null; when it is given it is written even after a failed call, so check
  // the status first.
  grpc::Status GetUserID(const std::string& token, std::string* user = nullptr) {
    grpc::ClientContext ctx;
    api_video::GetUserIDByTokenRequest req;
    req.set_token(token);
    api_video::GetUserIDByTokenResponse resp;
    auto st = api->GetUserIDByToken(&ctx, req, &resp);
    if (user) *user = resp.user_id();
    return st;
  }
};

TEST_F(ControlTest, InjectionAppliesToTheGivenNumberOfCalls) {
  grpc::ClientContext ctx;
  platform_standin::Injection rule;
  rule.set_method("/api_video.Api/GetUserIDByToken");
  rule.set_code(grpc::StatusCode::UNAVAILABLE);
  rule.set_message("maintenance");
  // With 2 here, the first two calls get the injected answer and the third reaches the real lookup
  // and returns Alice.
  rule.set_times(2);
  google::protobuf::Empty empty;
  ASSERT_TRUE(control->Inject(&ctx, rule, &empty).ok());

  for (int i = 0; i < 2; ++i) {
    auto st = GetUserID(Ids::kToken);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAVAILABLE);
    EXPECT_EQ(st.error_message(), "maintenance");
  }
  std::string user;
  EXPECT_TRUE(GetUserID(Ids::kToken, &user).ok());
  EXPECT_EQ(user, Ids::kAlice);

  // Failed and answered calls alike are logged with their answer.
  auto calls = server.Calls("/api_video.Api/GetUserIDByToken");
  // Stops the test on a wrong size, since the lines below index up to calls[2].
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(calls[2].code(), 0);
}

TEST_F(ControlTest, TokensAreRefusedWithoutQuotingThem) {
  for (const char* token : {"", "wrong-token"}) {
    auto st = GetUserID(token);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAUTHENTICATED);
    // The empty token is left out because searching for an empty string matches at position 0, so
    // the check would fail on any message.
    if (*token) {
      EXPECT_EQ(st.error_message().find(token), std::string::npos);
    }
  }
}

TEST_F(ControlTest, ResetRestoresTheSeedAndClearsTheLog) {
  {
    grpc::ClientContext ctx;
    api_video::DeleteLogoByChannelIDRequest req;
    req.set_channel_id(Ids::kChannel);
    google::protobuf::Empty resp;
    ASSERT_TRUE(api->DeleteLogoByChannelID(&ctx, req, &resp).ok());
  }
  // `times` is left at 0, so this rule lasts until replaced. If Reset kept it, the final GetUserID
  // would fail with INTERNAL.
  server.Inject("/api_video.Api/GetUserIDByToken", grpc::StatusCode::INTERNAL, "x");
  // Proves there is a deletion to undo; without it the count of 0 after the reset would show
  // nothing.
  ASSERT_EQ(server.standin().Dump().deletions_size(), 1);

  grpc::ClientContext ctx;
  google::protobuf::Empty empty;
  ASSERT_TRUE(control->Reset(&ctx, empty, &empty).ok());
  EXPECT_EQ(server.standin().Dump().deletions_size(), 0);
  // Has to come before the GetUserID below, which adds an entry to the log itself.
  EXPECT_TRUE(server.Calls().empty());
  EXPECT_TRUE(GetUserID(Ids::kToken).ok()) << "injections survive a reset";
}

TEST(StandIn, CallLogKeepsTheMostRecentCalls) {
  auto seed = ParseSeed(testing::TestSeed());
  ASSERT_TRUE(seed.has_value());
  auto running =
      Serve(std::make_unique<StandIn>(std::move(*seed), Options{.max_calls = 3}), "127.0.0.1:0");
  ASSERT_TRUE(running.has_value());
  auto api = api_video::Api::NewStub(
      grpc::CreateChannel(running->address(), grpc::InsecureChannelCredentials()));
  for (int i = 0; i < 5; ++i) {
    grpc::ClientContext ctx;
    api_video::GetRecordRequest req;
    req.set_record_id(Ids::kRecord);
    api_video::GetRecordResponse resp;
    ASSERT_TRUE(api->GetRecord(&ctx, req, &resp).ok());
  }
  auto calls = running->standin->Calls();
  ASSERT_EQ(calls.calls_size(), 3);
  EXPECT_EQ(calls.dropped(), 2u);
  // Numbering starts at 1 and carries on past dropped entries: of five calls, 1 and 2 are gone and
  // 3, 4 and 5 sit at indexes 0 to 2.
  EXPECT_EQ(calls.calls(0).seq(), 3u);
  EXPECT_EQ(calls.calls(2).code(), 0) << "the answer is recorded on the newest call";
}

}  // namespace
}  // namespace standin
