#include "internal/api/adapters/audit_service/audit_service.h"

#include <gtest/gtest.h>

#include "st_audit_service/audit_service.pb.h"

#include "devtools/platform-standin/testing/fixture.h"
#include "pkg/core/request_values.h"
#include "pkg/logger/testing/captured_log.h"

namespace adapters::audit_service {
namespace {

using pkg::logger::testing::CapturedLog;
using standin::testing::StandInServer;

constexpr const char* kUser = "0b6f1c2e-5a7d-4c3b-9e8f-1a2b3c4d5e6f";

TEST(AuditService, HitSendsOneMessage) {
  StandInServer server;
  CapturedLog log;
  auto entry = server.Entry();
  entry.RequestTimeOut = std::chrono::nanoseconds(0);  // the 30 s default applies
  auto client = NewClient(entry, log.logger());
  ASSERT_TRUE(client.has_value());
  // Metadata stored under this context key should travel with the call; the loop at the end of the
  // test looks for it.
  const auto ctx = pkg::Context::Background().WithValue(pkg::kOutgoingMetadata,
                                                        pkg::Metadata{{"x-request-id", "rid-3"}});

  const auto before = std::chrono::system_clock::now();
  auto st = (*client)->Hit(ctx, "vido_record_uploaded", R"({"record_id":"r"})",
                           {{"user-agent", "curl/8"}, {"x-forwarded-for", "10.0.0.1"}}, kUser,
                           "192.0.2.7");
  ASSERT_TRUE(st.has_value()) << st.error().Text();

  auto state = server.standin().Dump();
  // Stops the test here unless exactly one report arrived, since reading entry 0 of an empty list
  // would be invalid.
  ASSERT_EQ(state.audit_size(), 1);
  const auto& m = state.audit(0).message();
  EXPECT_EQ(m.servicename(), "vexa-video");
  EXPECT_EQ(m.messagetype(), "vido_record_uploaded");
  EXPECT_EQ(m.payload(), R"({"record_id":"r"})");
  EXPECT_EQ(m.headers().size(), 2u);
  EXPECT_EQ(m.headers().at("user-agent"), "curl/8");
  EXPECT_EQ(m.user().userid(), kUser);
  EXPECT_EQ(m.user().userip(), "192.0.2.7");
  EXPECT_FALSE(m.has_event());
  EXPECT_EQ(m.affectedorgids_size(), 0);
  // Seconds and nanos are added as nanoseconds, then cast because the system clock's own tick may
  // be coarser.
  const auto created = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(m.createdat().seconds()) +
          std::chrono::nanoseconds(m.createdat().nanos())));
  // The lower bound is floored so that a stamp cut to microseconds still passes: a start of
  // 10.0000019 s becomes 10.000001 s, which a stamp of 10.000001 s meets.
  EXPECT_GE(created, std::chrono::floor<std::chrono::microseconds>(before));
  EXPECT_LE(created, std::chrono::system_clock::now());
  // Searches for the pair instead of comparing the whole list, so other metadata on the call does
  // not matter.
  bool has_request_id = false;
  for (const auto& md : state.audit(0).metadata()) {
    has_request_id = has_request_id || (md.key() == "x-request-id" && md.value() == "rid-3");
  }
  EXPECT_TRUE(has_request_id);
  EXPECT_TRUE(log.Lines().empty());
}

TEST(AuditService, EmptyHeadersSendNoEntries) {
  StandInServer server;
  CapturedLog log;
  auto client = NewClient(server.Entry(), log.logger());
  ASSERT_TRUE(client.has_value());
  ASSERT_TRUE((*client)
                  ->Hit(pkg::Context::Background(), "vido_channel_edited", "{}", {}, kUser, "")
                  .has_value());
  auto calls = server.Calls("/st_audit_service.AuditService/Hit");
  ASSERT_EQ(calls.size(), 1u);
  // The recorded request is a packed message, so it is unpacked to its concrete type before its
  // headers can be checked.
  st_audit_service::Message sent;
  calls[0].request().UnpackTo(&sent);
  EXPECT_TRUE(sent.headers().empty());
}

TEST(AuditService, FailedReportIsLoggedAndReturned) {
  StandInServer server;
  CapturedLog log;
  auto client = NewClient(server.Entry(), log.logger());
  ASSERT_TRUE(client.has_value());
  // The failure must be set up before Hit, as it applies to the call that follows.
  server.Inject("/st_audit_service.AuditService/Hit", grpc::StatusCode::UNAVAILABLE, "audit down");
  auto st = (*client)->Hit(pkg::Context::Background(), "t", "{}", {}, kUser, "");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "rpc error: code = Unavailable desc = audit down");
  // Comparing the full list also proves that the failure is logged only once.
  EXPECT_EQ(log.Messages(),
            std::vector<std::string>{"Hit error rpc error: code = Unavailable desc = audit down"});
}

}  // namespace
}  // namespace adapters::audit_service
