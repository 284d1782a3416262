#include "internal/api/domain/audit/interactor.h"

#include <gtest/gtest.h>

#include "devtools/platform-standin/testing/fixture.h"
#include "internal/api/adapters/audit_service/audit_service.h"
#include "pkg/logger/testing/captured_log.h"

namespace domain::audit {
namespace {

using pkg::logger::testing::CapturedLog;
using standin::testing::Ids;
using standin::testing::StandInServer;

TEST(AuditInteractor, SendsTheReportUnchanged) {
  StandInServer server;
  CapturedLog log;
  auto adapter = adapters::audit_service::NewClient(server.Entry(), log.logger());
  ASSERT_TRUE(adapter.has_value());
  auto audit = NewInteractor(log.logger(), *adapter);
  auto st = audit->SendAuditMessage(pkg::Context::Background(), "vido_channel_edited",
                                    R"({"channel_id":"c"})", {{"user-agent", "ua"}}, Ids::kAlice,
                                    "198.51.100.4");
  ASSERT_TRUE(st.has_value()) << st.error().Text();
  auto state = server.standin().Dump();
  // Stops the test before audit(0) is read from an empty list.
  ASSERT_EQ(state.audit_size(), 1);
  const auto& m = state.audit(0).message();
  EXPECT_EQ(m.messagetype(), "vido_channel_edited");
  EXPECT_EQ(m.payload(), R"({"channel_id":"c"})");
  EXPECT_EQ(m.headers().at("user-agent"), "ua");
  EXPECT_EQ(m.user().userid(), Ids::kAlice);
  EXPECT_EQ(m.user().userip(), "198.51.100.4");
}

TEST(AuditInteractor, UnreachableServiceIsLoggedTwiceAndReturned) {
  std::string address;
  { address = StandInServer().address(); }  // nobody listens there any more
  pkg::config::GRPCClient entry;
  entry.Hosts = {address};
  CapturedLog log;
  auto adapter = adapters::audit_service::NewClient(entry, log.logger());
  // The client is created even though nothing listens, so the failure can only come from the call
  // itself.
  ASSERT_TRUE(adapter.has_value());
  auto audit = NewInteractor(log.logger(), *adapter);
  auto st =
      audit->SendAuditMessage(pkg::Context::Background().WithTimeout(std::chrono::seconds(10)),
                              "vido_record_uploaded", "{}", {}, Ids::kAlice, "");
  ASSERT_FALSE(st.has_value());
  // Only the prefix is compared; the description after it is left open.
  EXPECT_TRUE(st.error().Text().starts_with("rpc error: code = Unavailable desc = "))
      << st.error().Text();
  const std::string line = "Hit error " + st.error().Text();
  // The adapter logs first on the unnamed logger it was given, then the interactor logs the same
  // text on its child logger, hence two equal lines under different names.
  EXPECT_EQ(log.Messages(), (std::vector<std::string>{line, line}));
  EXPECT_EQ(log.LoggerNames(), (std::vector<std::string>{"", "domain - Audit"}));
}

}  // namespace
}  // namespace domain::audit
