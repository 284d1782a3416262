#include "internal/api/adapters/video_api/video_api.h"

#include <google/protobuf/util/time_util.h>
#include <grpcpp/server_builder.h>
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <thread>

#include "api_video/api_video.grpc.pb.h"

#include "devtools/platform-standin/testing/fixture.h"
#include "internal/api/adapters/video_api/mapping.h"
#include "pkg/core/request_values.h"
#include "pkg/logger/testing/captured_log.h"

namespace adapters::video_api {
namespace {

using pkg::logger::testing::CapturedLog;
using standin::testing::Ids;
using standin::testing::StandInServer;

// The result of Parse is used unchecked, so the text must be a valid UUID; the tests pass
// constants.
pkg::Uuid U(const char* text) { return *pkg::Uuid::Parse(text); }

// Folds success and failure into one string, so a table can hold "OK" or an error text as the
// wanted outcome. The value itself is not shown.
template <class T>
std::string Text(const pkg::Result<T>& r) {
  return r ? "OK" : r.error().Text();
}

// Image data travels as opaque JSON text; the tests compare it character by character, so it must
// come back with the same spacing and key order.
const std::string kImage = R"({"blur_hash":"LEHV6n","metadata":{"mime_type":"image/webp"}})";

// GoogleTest builds a new fixture object for each test, so call counts, captured lines and stored
// objects start afresh and the tests may run in any order.
class VideoApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto client = NewClient(server.Entry(), "store-7", log.logger());
    // A fatal failure in SetUp keeps the test body from running, so no test uses a null api.
    ASSERT_TRUE(client.has_value()) << client.error().Text();
    api = *client;
  }

  // Members are destroyed in reverse order: the client goes first, while the server it calls and
  // the log it writes to still exist.
  StandInServer server;
  CapturedLog log;
  std::shared_ptr<ApiDownload> api;
  // The request ID sits in the outgoing metadata of the context, which is how
  // EveryCallCarriesTheRequestID can find "rid-7" on the server's side. Contexts derived with
  // WithCancel start from this one.
  const pkg::Context ctx = pkg::Context::Background().WithValue(
      pkg::kOutgoingMetadata, pkg::Metadata{{"x-request-id", "rid-7"}});
};

// Covers the five reading operations in turn. Each is checked on the reply's mapping, and three of
// them also on the request that was sent.
TEST_F(VideoApiTest, LookupsFillRequestsAndMapReplies) {
  auto user = api->GetUserIDByToken(ctx, Ids::kToken);
  ASSERT_TRUE(user.has_value()) << Text(user);
  EXPECT_EQ(*user, U(Ids::kAlice));
  EXPECT_EQ(
      server.LastRequest<api_video::GetUserIDByTokenRequest>("/api_video.Api/GetUserIDByToken")
          .token(),
      Ids::kToken);

  auto record = api->GetRecordByID(ctx, U(Ids::kRecord));
  ASSERT_TRUE(record.has_value()) << Text(record);
  EXPECT_EQ(record->ID, U(Ids::kRecord));
  EXPECT_EQ(record->S3DirPath, "records/talk");
  EXPECT_EQ(record->UserID, U(Ids::kAlice));
  // The order of the moderators is compared too, not just the set.
  EXPECT_EQ(record->Moderators, (std::vector<std::string>{Ids::kBob, Ids::kAdmin}));
  EXPECT_EQ(record->StartAt, models::Time{}) << "fields the service does not use stay zero";
  EXPECT_FALSE(record->ChannelID.has_value());
  EXPECT_EQ(server.LastRequest<api_video::GetRecordRequest>("/api_video.Api/GetRecord").record_id(),
            Ids::kRecord);

  auto channel = api->GetChannelByID(ctx, U(Ids::kChannel));
  ASSERT_TRUE(channel.has_value()) << Text(channel);
  EXPECT_EQ(channel->ID, U(Ids::kChannel));
  EXPECT_EQ(channel->UserID, U(Ids::kAlice));
  EXPECT_TRUE(channel->Name.empty()) << "only ID and owner are mapped";
  EXPECT_TRUE(channel->OrganizationID.IsNil());

  // Two calls with the same channel and different users: one is granted and one denied, so a
  // client that returned a constant would fail.
  auto editor = api->CanUserEditChannel(ctx, U(Ids::kChannel), U(Ids::kBob));
  auto stranger = api->CanUserEditChannel(ctx, U(Ids::kChannel), U(Ids::kAdmin));
  ASSERT_TRUE(editor.has_value() && stranger.has_value());
  EXPECT_TRUE(*editor);
  EXPECT_FALSE(*stranger);
  // LastRequest shows the later of the two calls, which is why the user expected below is kAdmin
  // and not kBob.
  auto edit_req =
      server.LastRequest<api_video::CanUserEditChannelRequest>("/api_video.Api/CanUserEditChannel");
  EXPECT_EQ(edit_req.channel_id(), Ids::kChannel);
  EXPECT_EQ(edit_req.user_id(), Ids::kAdmin);

  auto playlist = api->GetPlaylistByID(ctx, U(Ids::kPlaylist));
  ASSERT_TRUE(playlist.has_value()) << Text(playlist);
  EXPECT_EQ(playlist->ID, U(Ids::kPlaylist));
  EXPECT_EQ(playlist->UserID, U(Ids::kBob));
  EXPECT_EQ(playlist->ChannelID, U(Ids::kChannel));
  EXPECT_EQ(playlist->Name, "Talks");
  EXPECT_EQ(playlist->RecordsCounter, 7);
  // The seconds part, 1706933106, is 19756 days of 86400 s (1706918400) plus 4 h 5 min 6 s
  // (14706). The remaining nine digits are the nanoseconds, which must survive the mapping.
  EXPECT_EQ(
      std::chrono::duration_cast<std::chrono::nanoseconds>(playlist->CreatedAt.time_since_epoch())
          .count(),
      1706933106123456789);  // 2024-02-03T04:05:06.123456789Z
}

// Checks both ways of registering a file: CreateRecord for a new record and AddRecordFile for one
// that exists. Both must send the store name given to NewClient in SetUp.
TEST_F(VideoApiTest, RegistrationsFillRequestsAndMapReplies) {
  // The client reads the clock itself, so the time it sends can only be bracketed by readings
  // taken before and after the call.
  const auto before = std::chrono::system_clock::now();
  auto created = api->CreateRecord(ctx, U(Ids::kBob), "records/new/clip.mp4", "clip.mp4");
  const auto after = std::chrono::system_clock::now();
  ASSERT_TRUE(created.has_value()) << Text(created);
  auto req = server.LastRequest<api_video::CreateRecordsRequest>("/api_video.Api/CreateRecord");
  const auto& r = req.record();
  EXPECT_EQ(r.user_id(), Ids::kBob);
  EXPECT_EQ(r.s3_source_path(), "records/new/clip.mp4");
  EXPECT_EQ(r.name(), "clip.mp4");
  EXPECT_EQ(r.source(), "upload");
  EXPECT_EQ(r.s3_id(), "store-7");
  // All three times must come from a single clock reading; separate readings could differ by some
  // nanoseconds.
  EXPECT_EQ(r.record_start_at(), r.record_end_at());
  EXPECT_EQ(r.record_start_at(), r.source_created_at());
  const auto stamp = FromTimestamp(r.record_start_at());
  // The lower bound is floored to microseconds so that a stamp cut to that precision still passes.
  // With a start at 5.0000019 s, a stamp of 5.000001 s would otherwise count as too early.
  EXPECT_TRUE(stamp >= std::chrono::floor<std::chrono::microseconds>(before) && stamp <= after);
  EXPECT_TRUE(r.tenant_organization_id().empty() && r.source_record_id().empty() &&
              r.event_id().empty() && !r.is_on_cloud());
  // The catalogue now knows the record.
  auto fetched = api->GetRecordByID(ctx, *created);
  ASSERT_TRUE(fetched.has_value()) << Text(fetched);
  EXPECT_EQ(fetched->UserID, U(Ids::kBob));

  // The record ID text goes out as the caller wrote it.
  const std::string upper = "DEC0DE00-AAAA-4BBB-8CCC-DDDDEEEEFFFF";
  auto added = api->AddRecordFile(ctx, upper, "records/talk/part2.mp4", "part2.mp4");
  ASSERT_TRUE(added.has_value()) << Text(added);
  // The returned ID is compared as a UUID value, so the upper-case text sent and the constant's
  // lower-case form are the same record.
  EXPECT_EQ(*added, U(Ids::kRecord));
  auto add_req =
      server.LastRequest<api_video::AddRecordFileRequest>("/api_video.Api/AddRecordFile");
  EXPECT_EQ(add_req.record_id(), upper);
  EXPECT_EQ(add_req.s3_path(), "records/talk/part2.mp4");
  EXPECT_EQ(add_req.s3_id(), "store-7");
  EXPECT_EQ(add_req.name(), "part2.mp4");
}

// Each image gets a fresh random ID, so a request that mixed up two kinds of image, or the image's
// ID with its owner's, would not match.
TEST_F(VideoApiTest, ImagesFillRequests) {
  const auto logo_id = pkg::Uuid::NewRandom();
  ASSERT_TRUE(api->CreateLogo(ctx, {logo_id, kImage}, U(Ids::kChannel)).has_value());
  auto logo = server.LastRequest<api_video::CreateLogoRequest>("/api_video.Api/CreateLogo");
  EXPECT_EQ(logo.id(), logo_id.String());
  EXPECT_EQ(logo.channel_id(), Ids::kChannel);
  EXPECT_EQ(logo.logo_data(), kImage);

  const auto banner_id = pkg::Uuid::NewRandom();
  ASSERT_TRUE(api->CreateBanner(ctx, {banner_id, kImage}, U(Ids::kChannel)).has_value());
  auto banner = server.LastRequest<api_video::CreateBannerRequest>("/api_video.Api/CreateBanner");
  EXPECT_EQ(banner.id(), banner_id.String());
  EXPECT_EQ(banner.channel_id(), Ids::kChannel);
  EXPECT_EQ(banner.banner_data(), kImage);

  const auto preview_id = pkg::Uuid::NewRandom();
  ASSERT_TRUE(api->CreatePreview(ctx, {preview_id, U(Ids::kRecord), "UPLOAD", kImage}).has_value());
  auto preview =
      server.LastRequest<api_video::CreatePreviewRequest>("/api_video.Api/CreatePreview").preview();
  EXPECT_EQ(preview.preview_id(), preview_id.String());
  EXPECT_EQ(preview.record_id(), Ids::kRecord);
  EXPECT_EQ(preview.source(), "UPLOAD");
  EXPECT_EQ(preview.preview_data(), kImage);

  // The playlist preview has the same shape as the record preview, but its owner goes out as
  // playlist_id and the message is nested under playlist_preview.
  const auto pp_id = pkg::Uuid::NewRandom();
  ASSERT_TRUE(
      api->CreatePlaylistPreview(ctx, {pp_id, U(Ids::kPlaylist), "UPLOAD", kImage}).has_value());
  auto pp = server
                .LastRequest<api_video::CreatePlaylistPreviewRequest>(
                    "/api_video.Api/CreatePlaylistPreview")
                .playlist_preview();
  EXPECT_EQ(pp.preview_id(), pp_id.String());
  EXPECT_EQ(pp.playlist_id(), Ids::kPlaylist);
  EXPECT_EQ(pp.source(), "UPLOAD");
  EXPECT_EQ(pp.preview_data(), kImage);

  // The banner data is a JSON array holding the same image twice, so the text sent is longer than
  // a single image and must arrive whole.
  const models::AdBanner ad{
      pkg::Uuid::NewRandom(), U(Ids::kBob), U(Ids::kAdmin),
      U(Ids::kRecord),        "record",     "[" + kImage + "," + kImage + "]"};
  auto recorded = api->CreateAdBanner(ctx, ad);
  ASSERT_TRUE(recorded.has_value()) << Text(recorded);
  // The banner returned is built from the reply, so these checks cover the way out and the way
  // back; the request itself is checked after them.
  EXPECT_EQ(recorded->ID, ad.ID);
  EXPECT_EQ(recorded->UserID, ad.UserID);
  EXPECT_EQ(recorded->AdminUserID, ad.AdminUserID);
  EXPECT_EQ(recorded->ObjectID, ad.ObjectID);
  EXPECT_EQ(recorded->ObjectType, "record");
  EXPECT_EQ(recorded->BannerData, ad.BannerData);
  auto ad_req =
      server.LastRequest<api_video::CreateAdBannerRequest>("/api_video.Api/CreateAdBanner");
  EXPECT_EQ(ad_req.id(), ad.ID.String());
  EXPECT_EQ(ad_req.user_id(), Ids::kBob);
  EXPECT_EQ(ad_req.admin_user_id(), Ids::kAdmin);
  EXPECT_EQ(ad_req.object_id(), Ids::kRecord);
  EXPECT_EQ(ad_req.object_type(), "record");
  EXPECT_EQ(ad_req.banner_data(), ad.BannerData);

  // The stand-in keeps what it was sent.
  auto state = server.standin().Dump();
  // Exactly one, because this test's server has seen no other CreateAdBanner call.
  ASSERT_EQ(state.ad_banners_size(), 1);
  for (const auto& c : state.channels()) {
    EXPECT_EQ(c.logo().id(), logo_id.String());
    EXPECT_EQ(c.banner().data(), kImage);
  }
}

TEST_F(VideoApiTest, DeletionsNameTheirObject) {
  // Puts one uploaded preview on the record, so that the first deletion has something to remove
  // and its count can be checked.
  ASSERT_TRUE(api->CreatePreview(ctx, {pkg::Uuid::NewRandom(), U(Ids::kRecord), "UPLOAD", kImage})
                  .has_value());
  const struct {
    const char* method;
    std::function<pkg::Status()> call;
    const char* id;
  } cases[] = {
      {"DeleteUploadedPreviewsForRecord",
       [&] { return api->DeleteUploadedPreviewsForRecord(ctx, U(Ids::kRecord)); }, Ids::kRecord},
      {"DeleteLogoByChannelID", [&] { return api->DeleteLogoByChannelID(ctx, U(Ids::kChannel)); },
       Ids::kChannel},
      {"DeleteBannerByChannelID",
       [&] { return api->DeleteBannerByChannelID(ctx, U(Ids::kChannel)); }, Ids::kChannel},
      {"DeletePreviewsForPlaylist",
       [&] { return api->DeletePreviewsForPlaylist(ctx, U(Ids::kPlaylist)); }, Ids::kPlaylist},
  };
  // The calls run here, in table order, and not while the table is built; the journal read below
  // relies on that order.
  for (const auto& c : cases) {
    auto st = c.call();
    EXPECT_TRUE(st.has_value()) << c.method << ": " << Text(st);
  }
  // Dump is taken once, after all the deletions, and serves the checks that follow.
  auto state = server.standin().Dump();
  ASSERT_EQ(state.deletions_size(), 4);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(state.deletions(i).method(), cases[i].method);
    EXPECT_EQ(state.deletions(i).id(), cases[i].id);
  }
  EXPECT_EQ(state.deletions(0).removed(), 1) << "the uploaded preview was removed";
  // The request of each carries the one ID.
  EXPECT_EQ(server
                .LastRequest<api_video::DeletePreviewsForPlaylistRequest>(
                    "/api_video.Api/DeletePreviewsForPlaylist")
                .playlist_id(),
            Ids::kPlaylist);
}

// Makes one call of each operation and ignores the outcomes: what counts is that the call reached
// the server with its metadata. A new operation has to be added here and in the totals.
TEST_F(VideoApiTest, EveryCallCarriesTheRequestID) {
  const auto id = U(Ids::kChannel);
  (void)api->GetUserIDByToken(ctx, "x");
  (void)api->GetRecordByID(ctx, U(Ids::kRecord));
  (void)api->GetChannelByID(ctx, id);
  (void)api->CanUserEditChannel(ctx, id, id);
  (void)api->GetPlaylistByID(ctx, U(Ids::kPlaylist));
  (void)api->CreateRecord(ctx, id, "k", "n");
  (void)api->AddRecordFile(ctx, Ids::kRecord, "k", "n");
  (void)api->CreateLogo(ctx, {}, id);
  (void)api->CreateBanner(ctx, {}, id);
  (void)api->CreatePreview(ctx, {});
  (void)api->CreatePlaylistPreview(ctx, {});
  (void)api->DeleteUploadedPreviewsForRecord(ctx, id);
  (void)api->DeleteLogoByChannelID(ctx, id);
  (void)api->DeleteBannerByChannelID(ctx, id);
  (void)api->DeletePreviewsForPlaylist(ctx, id);
  (void)api->CreateAdBanner(ctx, {});
  auto calls = server.Calls();
  // The size is asserted as 16 here and the distinct method names again below. Together they rule
  // out an operation that calls twice and one that borrows another's method.
  ASSERT_EQ(calls.size(), 16u);
  std::set<std::string> methods;
  for (const auto& call : calls) {
    methods.insert(call.method());
    EXPECT_EQ(standin::testing::MetadataValue(call, "x-request-id"), "rid-7") << call.method();
  }
  EXPECT_EQ(methods.size(), 16u) << "one call per operation, each to its own method";
}

// Every operation, the method it calls and its error log line (null: none).
struct Operation {
  // The gRPC method, which can differ from the C++ name: GetRecordByID calls GetRecord.
  const char* method;
  // The text in front of the error, up to where the log format has its placeholder. Some end in
  // "err: " and others in "err:" without the space, and the comparison is exact.
  const char* log;
  // Takes the client and context as arguments, so the table can be built without a fixture.
  std::function<pkg::Status(const ApiDownload&, const pkg::Context&)> call;
};

// Throws away the value and keeps the error, which gives operations with different result types
// the one signature that Operation needs.
template <class T>
pkg::Status Drop(pkg::Result<T> r) {
  if (!r) return pkg::Fail(r.error());
  return pkg::Ok();
}

// The lambdas copy id because they run after this function has returned, when the local variable
// is gone.
std::vector<Operation> Operations() {
  const auto id = U(Ids::kChannel);
  return {
      {"GetUserIDByToken", "grpc GetUserIDByTokenResponse with err: ",
       [](auto& a, auto& c) { return Drop(a.GetUserIDByToken(c, Ids::kToken)); }},
      {"GetRecord", "grpc-create-preview GetRecordByID with err: ",
       [id](auto& a, auto& c) { return Drop(a.GetRecordByID(c, id)); }},
      {"GetChannel", "grpc GetChannelByID with err: ",
       [id](auto& a, auto& c) { return Drop(a.GetChannelByID(c, id)); }},
      {"CanUserEditChannel", "grpc CanUserEditChannel with err: ",
       [id](auto& a, auto& c) { return Drop(a.CanUserEditChannel(c, id, id)); }},
      {"GetPlaylistByID", "grpc GetPlaylistByID with err: ",
       [id](auto& a, auto& c) { return Drop(a.GetPlaylistByID(c, id)); }},
      {"CreateRecord", "CreateRecords got err:",
       [id](auto& a, auto& c) { return Drop(a.CreateRecord(c, id, "k", "n")); }},
      {"AddRecordFile", "AddRecordFile got err:",
       [](auto& a, auto& c) { return Drop(a.AddRecordFile(c, Ids::kRecord, "k", "n")); }},
      {"CreateLogo", nullptr, [id](auto& a, auto& c) { return a.CreateLogo(c, {}, id); }},
      {"CreateBanner", nullptr, [id](auto& a, auto& c) { return a.CreateBanner(c, {}, id); }},
      {"CreatePreview", "grpc-create-preview CreatePreview with err: ",
       [](auto& a, auto& c) { return a.CreatePreview(c, {}); }},
      {"CreatePlaylistPreview", "grpc-create-preview CreatePlaylistPreview with err: ",
       [](auto& a, auto& c) { return a.CreatePlaylistPreview(c, {}); }},
      {"DeleteUploadedPreviewsForRecord", "grpc DeleteUploadedPreviewsForRecord with err: ",
       [id](auto& a, auto& c) { return a.DeleteUploadedPreviewsForRecord(c, id); }},
      {"DeleteLogoByChannelID", "grpc DeleteLogoByChannelID with err: ",
       [id](auto& a, auto& c) { return a.DeleteLogoByChannelID(c, id); }},
      {"DeleteBannerByChannelID", "grpc DeleteBannerByChannelID with err: ",
       [id](auto& a, auto& c) { return a.DeleteBannerByChannelID(c, id); }},
      {"DeletePreviewsForPlaylist", "grpc DeletePreviewsForPlaylist with err: ",
       [id](auto& a, auto& c) { return a.DeletePreviewsForPlaylist(c, id); }},
      {"CreateAdBanner",
       "CreateAdBanner got err:", [](auto& a, auto& c) { return Drop(a.CreateAdBanner(c, {})); }},
  };
}

// Makes each operation fail once with the same status and expects the same error text from all of
// them, so only the log prefix differs from row to row.
TEST_F(VideoApiTest, FailedCallsReturnTheStatusAndLogTheirLine) {
  const std::string status = "rpc error: code = PermissionDenied desc = not yours";
  for (const auto& op : Operations()) {
    // The final 1 limits the injected answer to one call, so it is used up by this row and cannot
    // leak into a later one.
    server.Inject(std::string("/api_video.Api/") + op.method, grpc::StatusCode::PERMISSION_DENIED,
                  "not yours", 0, 1);
    // The log keeps growing through the loop. Remembering its length lets each row check that it
    // added one line, or none for the two operations without a prefix.
    const size_t logged = log.Messages().size();
    auto st = op.call(*api, ctx);
    EXPECT_EQ(Text(st), status) << op.method;
    auto messages = log.Messages();
    if (op.log == nullptr) {
      EXPECT_EQ(messages.size(), logged) << op.method << " must not log";
    } else {
      // The size is asserted before back() is read, so an operation that logged nothing ends the
      // test instead of reading an empty vector.
      ASSERT_EQ(messages.size(), logged + 1) << op.method;
      EXPECT_EQ(messages.back(), op.log + status) << op.method;
    }
  }
}

TEST_F(VideoApiTest, RefusedTokenReturnsTheCatalogueError) {
  auto user = api->GetUserIDByToken(ctx, "");
  EXPECT_EQ(Text(user), "rpc error: code = Unauthenticated desc = token is empty");
  EXPECT_EQ(log.Messages(),
            std::vector<std::string>{"grpc GetUserIDByTokenResponse with err: rpc error: code = "
                                     "Unauthenticated desc = token is empty"});
}

// The answer is held back for 10 s while the context is cancelled after about 100 ms, so the error
// can only come from the cancellation.
TEST_F(VideoApiTest, CancelledRequestCancelsItsCall) {
  server.Inject("/api_video.Api/GetChannel", 0, "", /*delay_ms=*/10000);
  auto [live, cancel] = ctx.WithCancel();
  // The thread holds its own copy of cancel, and a jthread joins when it is destroyed, so it
  // cannot outlive the test.
  std::jthread canceller([cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancel();
  });
  auto channel = api->GetChannelByID(live, U(Ids::kChannel));
  EXPECT_EQ(Text(channel), "rpc error: code = Canceled desc = context canceled");
}

// The entry's requestTimeOut bounds the token check only: a short one chosen
// for token checks must not cut a write (a deletion, an image record, a
// registration) that the catalogue answers after it.
TEST(VideoApiTimeouts, RequestTimeOutBoundsTheTokenCheckOnly) {
  // Builds its own server and client because the limit has to be in the entry before NewClient
  // reads it; the shared fixture's entry leaves it as it came.
  StandInServer server;
  auto entry = server.Entry();
  entry.RequestTimeOut = std::chrono::milliseconds(200);
  CapturedLog log;
  auto api = NewClient(entry, "store-7", log.logger());
  ASSERT_TRUE(api.has_value()) << api.error().Text();
  const pkg::Context ctx = pkg::Context::Background();
  // Three times the 200 ms limit, so a call wrongly bound by it would fail clearly, while a slow
  // machine still has room before the call limit.
  const unsigned kLate = 600;  // ms: after requestTimeOut, well within the call limit
  // One row must time out and three must succeed under the same delay, which shows that the limit
  // is tied to the token check and not to the connection.
  const struct {
    const char* method;
    std::function<std::string()> call;
    std::string want;
  } cases[] = {
      {"GetUserIDByToken", [&] { return Text((*api)->GetUserIDByToken(ctx, Ids::kToken)); },
       "rpc error: code = DeadlineExceeded desc = context deadline exceeded"},
      {"DeleteLogoByChannelID",
       [&] { return Text((*api)->DeleteLogoByChannelID(ctx, U(Ids::kChannel))); }, "OK"},
      {"CreatePreview",
       [&] {
         return Text((*api)->CreatePreview(
             ctx, {pkg::Uuid::NewRandom(), U(Ids::kRecord), "UPLOAD", kImage}));
       },
       "OK"},
      {"GetChannel", [&] { return Text((*api)->GetChannelByID(ctx, U(Ids::kChannel))); }, "OK"},
  };
  for (const auto& c : cases) {
    // Code 0 injects no failure, only the delay. It is set just before the call, which the
    // std::function puts off until the next line.
    server.Inject(std::string("/api_video.Api/") + c.method, 0, "", kLate, 1);
    EXPECT_EQ(c.call(), c.want) << c.method;
  }
}

// Requests that carry one token at one time share one catalogue call, its
// answer and its failure alike; nothing is kept after the answer, and a
// request that leaves does not end the call the others wait for.
TEST_F(VideoApiTest, ConcurrentLookupsOfOneTokenShareOneCall) {
  const std::string method = "/api_video.Api/GetUserIDByToken";
  // Code 0 delays the answer without changing it; the other two replace it with an error that all
  // the waiting requests must receive.
  const struct {
    const char* name;
    int code;
    std::string want;
  } cases[] = {
      {"accepted", 0, "OK"},
      {"refused", grpc::StatusCode::UNAUTHENTICATED,
       "rpc error: code = Unauthenticated desc = invalid token"},
      {"failed", grpc::StatusCode::UNAVAILABLE, "rpc error: code = Unavailable desc = down"},
  };
  for (const auto& c : cases) {
    // Counts are taken relative to this number because the server keeps its list of calls across
    // the rows.
    const size_t before = server.Calls(method).size();
    // The answer comes late enough for every request to find the call.
    server.Inject(method, c.code,
                  c.code == grpc::StatusCode::UNAVAILABLE ? "down" : "invalid token", 500, 1);
    constexpr int kRequests = 6;
    // Sized before the threads start, so each one writes its own element and the vector never
    // reallocates under them.
    std::vector<std::string> got(kRequests);
    {
      // Leaving this block joins the threads, which makes the results safe to read after it.
      std::vector<std::jthread> requests;
      for (int i = 0; i < kRequests; ++i) {
        requests.emplace_back([&, i] { got[i] = Text(api->GetUserIDByToken(ctx, Ids::kToken)); });
      }
    }
    for (const auto& g : got) EXPECT_EQ(g, c.want) << c.name;
    // Six requests but one call more than before. Without sharing, the number would be up to
    // before + 6.
    EXPECT_EQ(server.Calls(method).size(), before + 1) << c.name;
    // The next request asks again (the catalogue now accepts the token).
    EXPECT_EQ(Text(api->GetUserIDByToken(ctx, Ids::kToken)), "OK") << c.name;
    EXPECT_EQ(server.Calls(method).size(), before + 2) << c.name;
  }

  // The request that started the call goes away: it ends at once as
  // cancelled, while the other gets the call's answer.
  const size_t before = server.Calls(method).size();
  server.Inject(method, 0, "", 500, 1);
  // The cancellable context belongs to the first request alone; the second uses ctx and must not
  // notice the cancellation.
  auto [leaving, cancel] = ctx.WithCancel();
  std::string left, stayed;
  std::jthread first(
      [&, leaving = leaving] { left = Text(api->GetUserIDByToken(leaving, Ids::kToken)); });
  // Gives the first request time to start the call, so that the second joins it rather than the
  // other way round.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::jthread second([&] { stayed = Text(api->GetUserIDByToken(ctx, Ids::kToken)); });
  // The cancellation comes about 200 ms after the first request, well before the answer due at 500
  // ms, so both are still waiting when it happens.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  cancel();
  // Joining first makes it sure that the thread has written its string before it is compared; the
  // same holds for second.
  first.join();
  EXPECT_EQ(left, "rpc error: code = Canceled desc = context canceled");
  second.join();
  EXPECT_EQ(stayed, "OK");
  EXPECT_EQ(server.Calls(method).size(), before + 1);
}

// The fixture's entry sets no TTL, so no cache is made. The lookups run one after another and
// cannot share a call either, hence three calls.
TEST_F(VideoApiTest, TokenCacheIsOffUnlessConfigured) {
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(api->GetUserIDByToken(ctx, Ids::kToken).has_value());
  EXPECT_EQ(server.Calls("/api_video.Api/GetUserIDByToken").size(), 3u);
}

// Follows one client through reuse, refusal, failure and expiry, with a running total of calls: 1,
// then 3, then 5, then 7.
TEST_F(VideoApiTest, TokenCacheReusesResolutionsAndNeverRefusals) {
  auto entry = server.Entry();
  // Long enough for the three lookups that follow to finish within it, and short enough to wait
  // out later in the test.
  entry.TokenCacheTTL = std::chrono::milliseconds(300);
  auto cached = NewClient(entry, "store-7", log.logger());
  ASSERT_TRUE(cached.has_value());
  const std::string method = "/api_video.Api/GetUserIDByToken";

  for (int i = 0; i < 3; ++i)
    EXPECT_EQ((*cached)->GetUserIDByToken(ctx, Ids::kToken), U(Ids::kAlice));
  // The first lookup made the call and filled the cache; the other two were answered from memory.
  EXPECT_EQ(server.Calls(method).size(), 1u);

  // A refusal and a failure are asked about again each time.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(Text((*cached)->GetUserIDByToken(ctx, "revoked")),
              "rpc error: code = Unauthenticated desc = invalid token");
  }
  // One call for the accepted token plus two for the refused one, which was asked about both
  // times.
  EXPECT_EQ(server.Calls(method).size(), 3u);
  server.Inject(method, static_cast<int>(grpc::StatusCode::UNAVAILABLE), "down", 0, 1);
  EXPECT_EQ(Text((*cached)->GetUserIDByToken(ctx, "another-token")),
            "rpc error: code = Unavailable desc = down");
  EXPECT_FALSE((*cached)->GetUserIDByToken(ctx, "another-token").has_value());
  EXPECT_EQ(server.Calls(method).size(), 5u);

  // Once the TTL is over the catalogue decides again: here it refuses.
  server.Inject(method, static_cast<int>(grpc::StatusCode::UNAUTHENTICATED), "invalid token", 0, 1);
  // 50 ms more than the TTL. Reuse does not lengthen an entry's life, so it has ended even though
  // it was read twice.
  std::this_thread::sleep_for(std::chrono::milliseconds(350));
  EXPECT_EQ(Text((*cached)->GetUserIDByToken(ctx, Ids::kToken)),
            "rpc error: code = Unauthenticated desc = invalid token");
  // The refusal just returned was not kept, so the same token is asked about again and accepted.
  // These two lookups bring the total from 5 to 7.
  EXPECT_EQ((*cached)->GetUserIDByToken(ctx, Ids::kToken), U(Ids::kAlice));
  EXPECT_EQ(server.Calls(method).size(), 7u);
  // The token never reaches the log.
  for (const auto& line : log.Messages()) EXPECT_EQ(line.find(Ids::kToken), std::string::npos);
}

// A catalogue that answers with identifiers that are not UUIDs.
class OddCatalogue final : public api_video::Api::Service {
 public:
  grpc::Status GetUserIDByToken(grpc::ServerContext*, const api_video::GetUserIDByTokenRequest*,
                                api_video::GetUserIDByTokenResponse* resp) override {
    resp->set_user_id("not-a-uuid");
    return grpc::Status::OK;
  }
  grpc::Status GetRecord(grpc::ServerContext*, const api_video::GetRecordRequest* req,
                         api_video::GetRecordResponse* resp) override {
    // Another record's ID; the user ID is valid unless asked otherwise.
    resp->set_record_id(Ids::kChannel);
    // Lets one method serve both purposes: kRecord gets a valid user, and another ID, such as kBob
    // in the table of failures, gets one that the mapping rejects.
    resp->set_user_id(req->record_id() == Ids::kRecord ? Ids::kAlice : "");
    return grpc::Status::OK;
  }
  grpc::Status GetChannel(grpc::ServerContext*, const api_video::GetChannelRequest*,
                          api_video::GetChannelResponse* resp) override {
    resp->set_user_id(Ids::kAlice);  // channel_id left empty
    return grpc::Status::OK;
  }
  grpc::Status CanUserEditChannel(grpc::ServerContext*, const api_video::CanUserEditChannelRequest*,
                                  api_video::CanUserEditChannelResponse*) override {
    return grpc::Status::OK;  // has_access absent
  }
  grpc::Status GetPlaylistByID(grpc::ServerContext*, const api_video::GetPlaylistByIDRequest*,
                               api_video::GetPlaylistByIDResponse* resp) override {
    resp->set_playlist_id(Ids::kPlaylist);
    resp->set_user_id(Ids::kBob);
    // Eight hexadecimal digits are too few for a UUID. The other two IDs are valid, so the error
    // must name channel_id.
    resp->set_channel_id("c0ffee00");
    return grpc::Status::OK;
  }
  grpc::Status CreateRecord(grpc::ServerContext*, const api_video::CreateRecordsRequest*,
                            api_video::CreateRecordsResponse*) override {
    return grpc::Status::OK;
  }
  grpc::Status AddRecordFile(grpc::ServerContext*, const api_video::AddRecordFileRequest*,
                             api_video::AddRecordFileResponse* resp) override {
    // A valid UUID apart from the space in front, which shows that the client does not trim before
    // parsing.
    resp->set_record_id(" " + std::string(Ids::kRecord));
    return grpc::Status::OK;
  }
  grpc::Status CreateAdBanner(grpc::ServerContext*, const api_video::CreateAdBannerRequest*,
                              api_video::CreateAdBannerResponse*) override {
    return grpc::Status::OK;  // no add_banner
  }
};

// Every call here succeeds at the gRPC level, so the errors come from the client's mapping. The
// first part holds replies that are odd but accepted, the second those that must fail and be
// logged.
TEST(VideoApiReplies, IdentifiersMustBeUUIDs) {
  // Registered by address, so it has to outlive the server; being declared first, it is destroyed
  // last.
  OddCatalogue service;
  grpc::ServerBuilder builder;
  int port = 0;
  // Port 0 asks the system for a free port, which gRPC writes to port when the server starts. It
  // stays 0 if the address could not be bound.
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&service);
  auto server = builder.BuildAndStart();
  ASSERT_NE(port, 0);
  pkg::config::GRPCClient entry;
  entry.Hosts = {"127.0.0.1:" + std::to_string(port)};
  CapturedLog log;
  auto api = NewClient(entry, "", log.logger());
  ASSERT_TRUE(api.has_value());
  const auto ctx = pkg::Context::Background();
  const auto& a = **api;

  // The requested record ID is returned, not the reply's.
  auto record = a.GetRecordByID(ctx, U(Ids::kRecord));
  ASSERT_TRUE(record.has_value()) << Text(record);
  EXPECT_EQ(record->ID, U(Ids::kRecord));
  auto edit = a.CanUserEditChannel(ctx, U(Ids::kChannel), U(Ids::kBob));
  ASSERT_TRUE(edit.has_value());
  EXPECT_FALSE(*edit) << "an absent has_access means no";
  // Neither of the two accepted replies may log. This also means that the lines counted below
  // belong to the table alone.
  EXPECT_TRUE(log.Messages().empty());

  // The calls run while the table is being initialised, and a braced list is evaluated from left
  // to right, so the log lines come out in row order and can be matched by index.
  const struct {
    std::string got;
    std::string error;
    std::string log;
  } cases[] = {
      {Text(a.GetUserIDByToken(ctx, "t")),
       R"(GetUserIDByToken reply: user_id is not a UUID: "not-a-uuid")",
       "grpc GetUserIDByTokenResponse with err: "},
      {Text(a.GetRecordByID(ctx, U(Ids::kBob))), R"(GetRecord reply: user_id is not a UUID: "")",
       "grpc-create-preview GetRecordByID with err: "},
      {Text(a.GetChannelByID(ctx, U(Ids::kChannel))),
       R"(GetChannel reply: channel_id is not a UUID: "")", "grpc GetChannelByID with err: "},
      {Text(a.GetPlaylistByID(ctx, U(Ids::kPlaylist))),
       R"(GetPlaylistByID reply: channel_id is not a UUID: "c0ffee00")",
       "grpc GetPlaylistByID with err: "},
      {Text(a.CreateRecord(ctx, U(Ids::kBob), "k", "n")),
       R"(CreateRecord reply: record_id is not a UUID: "")", "CreateRecords got err:"},
      {Text(a.AddRecordFile(ctx, Ids::kRecord, "k", "n")),
       R"(AddRecordFile reply: record_id is not a UUID: " dec0de00-aaaa-4bbb-8ccc-ddddeeeeffff")",
       "AddRecordFile got err:"},
      {Text(a.CreateAdBanner(ctx, {})), R"(CreateAdBanner reply: add_banner.id is not a UUID: "")",
       "CreateAdBanner got err:"},
  };
  auto messages = log.Messages();
  // Asserted before the loop, so messages[i] exists for each row; it also rules out a failure
  // logged twice.
  ASSERT_EQ(messages.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(cases[i].got, cases[i].error);
    EXPECT_EQ(messages[i], cases[i].log + cases[i].error);
  }
}

// Checks both directions of the mapping at the epoch, just before it and with all nine fractional
// digits, then a time too late to represent.
TEST(Mapping, TimestampsKeepNanosecondsAndStayInRange) {
  using google::protobuf::util::TimeUtil;
  const struct {
    const char* text;
    // For the last row the protobuf form is -1 s plus 999999999 ns, which adds up to -1: the
    // fraction counts forwards even before 1970.
    int64_t nanos;
  } cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"2024-02-03T04:05:06.123456789Z", 1706933106123456789},
      {"1969-12-31T23:59:59.999999999Z", -1},
  };
  for (const auto& c : cases) {
    google::protobuf::Timestamp ts;
    ASSERT_TRUE(TimeUtil::FromString(c.text, &ts));
    const auto t = FromTimestamp(ts);
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count(),
              c.nanos)
        << c.text;
    // Converting back must give the same message, seconds and nanoseconds alike, so -1 ns has to
    // become second -1 again and not second 0 with a negative fraction.
    EXPECT_EQ(ToTimestamp(t), ts) << c.text;
  }
  google::protobuf::Timestamp far;
  ASSERT_TRUE(TimeUtil::FromString("9999-12-31T23:59:59Z", &far));
  // A signed 64-bit count of nanoseconds from 1970 ends in the year 2262, so the year 9999 does
  // not fit and must give the largest time instead of wrapping round.
  EXPECT_EQ(FromTimestamp(far), std::chrono::system_clock::time_point::max());
}

}  // namespace
}  // namespace adapters::video_api
