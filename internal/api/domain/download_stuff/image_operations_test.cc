// The image operations against the real S3 server of scripts/test and the
// in-process stand-in: the state a failure part-way leaves, the errors and
// log texts the route handlers and operators rely on, and the permission
// rules. Skipped without the S3_TEST_* variables.
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

#include "devtools/platform-standin/testing/fixture.h"
#include "internal/api/adapters/video_api/video_api.h"
#include "internal/api/domain/download_stuff/imaging/library.h"
#include "internal/api/domain/download_stuff/imaging/testing/fixtures.h"
#include "internal/api/domain/download_stuff/interactor.h"
#include "internal/api/repositories/s3/init.h"
#include "internal/api/repositories/s3/repository.h"
#include "internal/api/repositories/testing/forwarding_s3_repository.h"
#include "pkg/logger/testing/captured_log.h"

namespace domain::download_stuff {
namespace {

using standin::testing::Ids;

std::string Env(const char* name) {
  // getenv gives null for an unset variable, and building a std::string from null is undefined, so
  // unset and empty both come back as an empty string.
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The real repository, with the upload of keys ending in `fail_suffix`
// refused the way a store that has gone away refuses it.
class FailingUploads : public repositories::testing::ForwardingS3Repository {
 public:
  using ForwardingS3Repository::ForwardingS3Repository;
  std::string fail_suffix;
  mutable std::string failed_key;  // the key whose upload was refused

  pkg::Status UploadFile(const pkg::Context& ctx, std::istream& data, std::string_view key,
                         int64_t size) const override {
    // The emptiness test is needed because every key ends with an empty suffix, which would refuse
    // all uploads.
    if (!fail_suffix.empty() && key.ends_with(fail_suffix)) {
      failed_key = std::string(key);
      // Returned before the base class is reached, so nothing is stored under the key. The tests
      // compare this text word for word.
      return pkg::Fail("Put \"" + std::string(key) + "\": connection refused");
    }
    return ForwardingS3Repository::UploadFile(ctx, data, key, size);
  }
};

class ImageOperations : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { imaging::Genesis(); }

  void SetUp() override {
    // GTEST_SKIP returns from SetUp and keeps the test body from running, so no test meets the
    // unset interactor_. The endpoint alone decides; the other variables are taken as they come.
    if (Env("S3_TEST_ENDPOINT").empty()) GTEST_SKIP() << "S3_TEST_* not set; run scripts/test";
    pkg::config::S3 s3;
    s3.Host = Env("S3_TEST_ENDPOINT");
    s3.AccessKey = Env("S3_TEST_ACCESS_KEY");
    s3.SecretKey = Env("S3_TEST_SECRET_KEY");
    s3.BucketName = Env("S3_TEST_BUCKET");
    auto clients = repositories::s3::InitS3Client(true, s3);
    ASSERT_TRUE(clients.has_value()) << clients.error().Text();
    clients_ = *clients;
    // The repository gets a logger of its own, and so does the API client below, so log_ holds
    // only what goes through the interactor's logger. The tests depend on that when they count
    // lines.
    store_ = std::make_shared<FailingUploads>(
        repositories::s3::NewS3Repository(configs::New(), clients_.s3Client, clients_.s3ClientV2,
                                          s3.BucketName, pkg::logger::Logger()));
    config_.Application.RecordsS3ID = "s3-test";
    config_.Application.HlsDeliveryDomain = "https://cdn.test";
    auto api = adapters::video_api::NewClient(server_.Entry(), "s3-test", pkg::logger::Logger());
    ASSERT_TRUE(api.has_value()) << api.error().Text();
    interactor_ = NewInteractor(log_.logger(), &config_, store_, *api);
  }

  // Names of the stored objects below prefix, relative to it: channels/x/logo/128.webp listed
  // under channels/x/logo/ gives 128.webp. The set makes comparisons independent of listing order.
  // A failed listing fails the test and gives an empty set, as a fatal assertion cannot be used in
  // a function that returns a value.
  std::set<std::string> Keys(const std::string& prefix) {
    std::set<std::string> out;
    auto all = clients_.s3Client->ListAllObjects(ctx_, Env("S3_TEST_BUCKET"), prefix);
    EXPECT_TRUE(all.has_value());
    if (all) {
      for (const auto& o : *all) out.insert(o.key.substr(prefix.size()));
    }
    return out;
  }

  // Members are destroyed in reverse order, so interactor_ goes before the store, config, log and
  // server it was built on. Keep it declared after them, above all after config_, which it is
  // given by address.
  standin::testing::StandInServer server_;
  pkg::logger::testing::CapturedLog log_;
  configs::Config config_;
  repositories::s3::Clients clients_;
  std::shared_ptr<FailingUploads> store_;
  std::shared_ptr<Interactor> interactor_;
  pkg::Context ctx_ = pkg::Context::Background();
  const pkg::Uuid alice_ = *pkg::Uuid::Parse(Ids::kAlice);
};

// Each case refuses one upload and expects the files ahead of it to remain. A logo goes up as
// original, 128, 64, 32, so a refusal at 64.webp leaves original.webp and 128.webp; a refusal at
// original.webp leaves nothing.
TEST_F(ImageOperations, AFailedUploadLeavesTheFilesStoredBeforeItAndNoCatalogueEntry) {
  const std::string png = imaging::testing::MakeImage("PNG", 640, 360, "plasma:fractal");
  const std::string channel = Ids::kChannel, record = Ids::kRecord;
  struct Case {
    const char* kind;
    const char* fail;  // file name whose upload fails
    std::string folder;
    std::set<std::string> left;  // files in the folder afterwards
    const char* log;             // the operation's line, before the error text
    const char* create_method;   // the catalogue call that must not happen
  } cases[] = {
      {"logo",
       "64.webp",
       "channels/" + channel + "/logo/",
       {"original.webp", "128.webp"},
       "UploadFile logo 64 with error: ",
       "/api_video.Api/CreateLogo"},
      {"logo",
       "original.webp",
       "channels/" + channel + "/logo/",
       {},
       "UploadFile original with error: ",
       "/api_video.Api/CreateLogo"},
      {"banner",
       "148.webp",
       "channels/" + channel + "/banner/",
       {"original.webp", "296.webp"},
       "UploadFile banner 148 with error: ",
       "/api_video.Api/CreateBanner"},
      {"preview",
       "720.webp",
       "records/" + record + "/previews/uploaded/",
       {"original.webp", "1080.webp"},
       "UploadFile preview 720 error ",
       "/api_video.Api/CreatePreview"},
      {"playlist",
       "360.webp",
       "playlists/" + std::string(Ids::kPlaylist) + "/previews/",
       {"original.webp", "1080.webp", "720.webp"},
       "UploadFile playlist preview 360 error ",
       "/api_video.Api/CreatePlaylistPreview"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " failing at " + c.fail);
    server_.standin().Reset();
    store_->fail_suffix = "";
    // Something older in the folder, which the new upload clears first.
    std::istringstream old("old");
    // The last argument is the length of the text. No case lists old.WEBP among the files left,
    // not even the one refused at original.webp, so the clearing has to happen before the first
    // upload, and has to find an upper-case extension too.
    ASSERT_TRUE(store_->UploadFile(ctx_, old, c.folder + "old.WEBP", 3).has_value());
    // The slash ties the match to a whole file name, so 64.webp would not also match a name such
    // as 164.webp.
    store_->fail_suffix = std::string("/") + c.fail;
    const size_t lines_before = log_.Messages().size();

    pkg::Status st;
    const std::string kind = c.kind;
    if (kind == "logo") {
      auto r = interactor_->CreateLogo(ctx_, *pkg::Uuid::Parse(channel), alice_, "a.png",
                                       "image/png", png);
      st = r ? pkg::Ok() : pkg::Status(pkg::Fail(r.error()));
    } else if (kind == "banner") {
      auto r = interactor_->CreateBanner(ctx_, *pkg::Uuid::Parse(channel), alice_, "a.png",
                                         "image/png", png);
      st = r ? pkg::Ok() : pkg::Status(pkg::Fail(r.error()));
    } else if (kind == "preview") {
      auto r = interactor_->CreatePreview(ctx_, *pkg::Uuid::Parse(record), alice_, "a.png",
                                          "image/png", png);
      st = r ? pkg::Ok() : pkg::Status(pkg::Fail(r.error()));
    } else {
      auto r = interactor_->CreatePlaylistPreview(ctx_, *pkg::Uuid::Parse(Ids::kPlaylist), alice_,
                                                  "a.png", "image/png", png);
      st = r ? pkg::Ok() : pkg::Status(pkg::Fail(r.error()));
    }
    ASSERT_FALSE(st.has_value());
    // The store's error, unchanged: a server failure, not the client's file.
    EXPECT_EQ(st.error().Text(), "Put \"" + c.folder + c.fail + "\": connection refused");
    EXPECT_EQ(Keys(c.folder), c.left);
    EXPECT_TRUE(server_.Calls(c.create_method).empty());
    auto lines = log_.Messages();
    // Counted from lines_before because log_ keeps the lines of earlier cases. Asserted exactly,
    // so a failed upload may log one line and no more.
    ASSERT_EQ(lines.size(), lines_before + 1);
    EXPECT_EQ(lines.back(), c.log + st.error().Text());
  }
}

TEST_F(ImageOperations, AdBannerFailingAtTheVerticalImageKeepsTheHorizontalFiles) {
  const std::string png = imaging::testing::MakeImage("PNG", 800, 200, "plasma:fractal");
  // The subfolder is part of the suffix, so the horizontal image's 160.webp goes through and only
  // the vertical one is refused.
  store_->fail_suffix = "/vertical/160.webp";
  auto r = interactor_->CreateAdBanner(
      ctx_, "channel", *pkg::Uuid::Parse(Ids::kChannel), *pkg::Uuid::Parse(Ids::kAdmin), alice_,
      {{"h.png", 0, {}}, png, "image/png", ".png"}, {{"v.png", 0, {}}, png, "image/png", ".png"});
  ASSERT_FALSE(r.has_value());
  auto msgs = log_.Messages();
  // The fixture is new for each test, so the count starts at zero. The failure is logged twice,
  // first for the upload and then for the vertical image as a whole.
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0], "UploadFile banner 160 with error: " + r.error().Text());
  EXPECT_EQ(msgs[1], "Wrong image for vertical banner: " + r.error().Text());
  EXPECT_TRUE(server_.Calls("/api_video.Api/CreateAdBanner").empty());
  // This banner's files: six horizontal ones, three vertical ones. Counted
  // in its own folder, since other tests store banners in the same bucket.
  const size_t folder_end = store_->failed_key.find("/vertical/");
  ASSERT_NE(folder_end, std::string::npos) << store_->failed_key;
  size_t horizontal = 0, vertical = 0;
  // The cut keeps the slash: for folder/vertical/160.webp the prefix is folder/, and the names
  // that come back begin with horizontal/ or vertical/.
  for (const auto& k : Keys(store_->failed_key.substr(0, folder_end + 1))) {
    if (k.find("horizontal/") != std::string::npos) ++horizontal;
    if (k.find("vertical/") != std::string::npos) ++vertical;
  }
  // The original and the five heights of AdBannerPlan: 56, 148, 160, 400 and 625.
  EXPECT_EQ(horizontal, 6u);
  EXPECT_EQ(vertical, 3u);  // original, 56, 148
}

// Each width comes from the derivative before and is rounded down: 20 * 128 / 1000 = 2.56 gives 2,
// 2 * 64 / 128 gives 1, and 1 * 32 / 64 = 0.5 gives 0. The narrow image therefore fails at the
// third logo height, after two good ones.
TEST_F(ImageOperations, UnusableImagesFailBeforeAnythingIsChanged) {
  const std::string channel = Ids::kChannel;
  struct Case {
    const char* what;
    // A std::string with an explicit length, because the third case has zero bytes that would cut
    // off a C string.
    std::string data;
    const char* mime;
    const char* log_prefix;  // the operation's own line
    bool resize;             // the error is a new "resize ..." error
  } cases[] = {
      // 20 x 1000: 2 x 128, then 1 x 64, then 0 x 32, refused before the library.
      {"too narrow for 32 rows", imaging::testing::MakeImage("PNG", 20, 1000, "gradient:red-blue"),
       "image/png", "resize logo 32 with error: ", true},
      {"not an image", "just text", "image/png", "convertToWEBP logo with error: ", false},
      {"WebP that is not one", std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), "image/webp",
       "resize logo 128 with error: ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    server_.standin().Reset();
    const size_t before = log_.Messages().size();
    auto r =
        interactor_->CreateLogo(ctx_, *pkg::Uuid::Parse(channel), alice_, "a.png", c.mime, c.data);
    ASSERT_FALSE(r.has_value());
    if (c.resize) {
      EXPECT_TRUE(r.error().Text().starts_with(c.log_prefix)) << r.error().Text();
    } else {
      EXPECT_TRUE(r.error().Is(ErrUnusableImage())) << r.error().Text();
    }
    auto msgs = log_.Messages();
    // At least one line rather than exactly one, since LogFailedStep can write its own first; the
    // operation's line is the last.
    ASSERT_GT(msgs.size(), before);
    EXPECT_TRUE(msgs.back().starts_with(c.log_prefix)) << msgs.back();
    // The image work has to fail before the old logo is removed, or the channel would lose it to a
    // bad upload.
    EXPECT_TRUE(server_.Calls("/api_video.Api/DeleteLogoByChannelID").empty());
  }
}

TEST_F(ImageOperations, WhoMayChangeWhat) {
  const auto record = *pkg::Uuid::Parse(Ids::kRecord);
  const auto channel = *pkg::Uuid::Parse(Ids::kChannel);
  const auto bob = *pkg::Uuid::Parse(Ids::kBob), carol = *pkg::Uuid::Parse(Ids::kCarol);
  struct Case {
    const char* what;
    std::function<pkg::Status()> call;
    const char* log;  // "" when allowed
  } cases[] = {
      {"Carol changes Alice's logo",
       [&] {
         // The body is no image on purpose: if Carol got past the permission check, the call would
         // fail with another error text and the test would notice.
         auto r = interactor_->CreateLogo(ctx_, channel, carol, "a.png", "image/png", "x");
         return r ? pkg::Ok() : pkg::Status(pkg::Fail(r.error()));
       },
       "permission denied for user ca401000-1234-4567-89ab-cdef01234567"},
      {"Carol removes Alice's banner",
       [&] { return interactor_->DeleteChannelImage(ctx_, channel, carol, "banner"); },
       "permission denied for user ca401000-1234-4567-89ab-cdef01234567"},
      {"Carol changes the record's preview",
       [&] {
         auto r = interactor_->CreatePreview(ctx_, record, carol, "a.png", "image/png", "x");
         return r ? pkg::Ok() : pkg::Status(pkg::Fail(r.error()));
       },
       "permission denied"},
      {"Carol changes the playlist's preview",
       [&] {
         auto r = interactor_->CreatePlaylistPreview(ctx_, *pkg::Uuid::Parse(Ids::kPlaylist), carol,
                                                     "a.png", "image/png", "x");
         return r ? pkg::Ok() : pkg::Status(pkg::Fail(r.error()));
       },
       "permission denied for user ca401000-1234-4567-89ab-cdef01234567"},
      {"Bob removes an image kind that does not exist",
       [&] { return interactor_->DeleteChannelImage(ctx_, channel, bob, "avatar"); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    server_.standin().Reset();
    const size_t before = log_.Messages().size();
    auto st = c.call();
    auto msgs = log_.Messages();
    if (*c.log) {
      ASSERT_FALSE(st.has_value());
      // The caller's text leaves out the user. The ID appears in the log line alone, and not in
      // the one for a record preview.
      EXPECT_EQ(st.error().Text(), "permission denied");
      ASSERT_EQ(msgs.size(), before + 1);
      EXPECT_EQ(msgs.back(), c.log);
    } else {
      EXPECT_TRUE(st.has_value());
      EXPECT_EQ(msgs.size(), before);
    }
    // Both channel questions are asked for channels; nothing is deleted.
    EXPECT_EQ(server_.standin().Dump().deletions_size(), 0);
  }
  EXPECT_FALSE(server_.Calls("/api_video.Api/CanUserEditChannel").empty());
}

// Carol's ID is the same UUID in capitals or not, so her refusal shows that the list is compared
// as text. Bob's entry keeps its lower case and lets him through.
TEST_F(ImageOperations, ModeratorsMatchOnlyInCanonicalLowerCase) {
  // The record's moderators: Carol in capitals, and Bob as the platform writes him.
  std::string seed = standin::testing::TestSeed();
  const std::string listed = std::string("moderators: [") + Ids::kBob + ", " + Ids::kAdmin + "]";
  const size_t at = seed.find(listed);
  // Without a match, replace would throw on npos; the assertion gives a clear failure if the
  // seed's wording changes.
  ASSERT_NE(at, std::string::npos);
  seed.replace(
      at, listed.size(),
      std::string("moderators: [CA401000-1234-4567-89AB-CDEF01234567, ") + Ids::kBob + "]");
  standin::testing::StandInServer server(seed);
  auto api = adapters::video_api::NewClient(server.Entry(), "s3-test", pkg::logger::Logger());
  ASSERT_TRUE(api.has_value());
  auto interactor = NewInteractor(log_.logger(), &config_, store_, *api);
  const auto record = *pkg::Uuid::Parse(Ids::kRecord);
  // Not an image: a permitted user gets past the check and fails at the
  // conversion; a refused one is stopped by it.
  auto carol = interactor->CreatePreview(ctx_, record, *pkg::Uuid::Parse(Ids::kCarol), "a.png",
                                         "image/png", "x");
  ASSERT_FALSE(carol.has_value());
  EXPECT_EQ(carol.error().Text(), "permission denied");
  auto bob = interactor->CreatePreview(ctx_, record, *pkg::Uuid::Parse(Ids::kBob), "a.png",
                                       "image/png", "x");
  ASSERT_FALSE(bob.has_value());
  EXPECT_TRUE(bob.error().Is(ErrUnusableImage())) << bob.error().Text();
  // Alice is not in the edited list, so she is let through on other grounds than being a
  // moderator.
  auto owner = interactor->CreatePreview(ctx_, record, alice_, "a.png", "image/png", "x");
  ASSERT_FALSE(owner.has_value());
  EXPECT_TRUE(owner.error().Is(ErrUnusableImage())) << owner.error().Text();
}

}  // namespace
}  // namespace domain::download_stuff
