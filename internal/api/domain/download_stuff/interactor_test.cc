#include "internal/api/domain/download_stuff/interactor.h"

#include <gtest/gtest.h>

#include "devtools/platform-standin/testing/fixture.h"
#include "internal/api/adapters/video_api/video_api.h"
#include "pkg/logger/testing/captured_log.h"

namespace domain::download_stuff {
namespace {

using standin::testing::Ids;

// The registration operations against the stand-in catalogue.
class Registration : public ::testing::Test {
 protected:
  void SetUp() override {
    // The client logs to silent_ and the interactor to log_, so the messages captured do not
    // include the client's own; the exact message counts in the tests rest on that.
    auto api = adapters::video_api::NewClient(server_.Entry(), "s3-test", silent_);
    ASSERT_TRUE(api.has_value()) << api.error().Text();
    interactor_ = NewInteractor(log_.logger(), &config_, nullptr, *api);
  }
  standin::testing::StandInServer server_;
  pkg::logger::testing::CapturedLog log_;
  pkg::logger::Logger silent_;
  configs::Config config_;
  // Declared last and so destroyed first, while config_, which was handed over by address, still
  // exists.
  std::shared_ptr<Interactor> interactor_;
};

TEST_F(Registration, PassesResultsThrough) {
  auto ctx = pkg::Context::Background();
  auto created = interactor_->CreateRecord(ctx, *pkg::Uuid::Parse(Ids::kBob),
                                           "uploaded-1/video.mp4", "video.mp4");
  ASSERT_TRUE(created.has_value()) << created.error().Text();
  auto added = interactor_->AddRecordFile(ctx, Ids::kRecord, "uploaded-2/video.mp4", "video.mp4");
  ASSERT_TRUE(added.has_value()) << added.error().Text();
  EXPECT_EQ(added->String(), Ids::kRecord);
  EXPECT_TRUE(log_.Messages().empty());

  // The IDs returned are the catalogue's: the new record it holds, made for
  // the user with the key and file name, and the record the file went to.
  const auto state = server_.standin().Dump();
  // Both pointers refer into state, so the dump has to stay alive until the last check.
  const platform_standin::Record* made = nullptr;
  const platform_standin::Record* extended = nullptr;
  for (const auto& r : state.records()) {
    if (r.id() == created->String()) made = &r;
    if (r.id() == Ids::kRecord) extended = &r;
  }
  ASSERT_NE(made, nullptr) << "no record " << created->String() << " at the catalogue";
  EXPECT_EQ(made->owner(), Ids::kBob);
  EXPECT_EQ(made->created_from().s3_source_path(), "uploaded-1/video.mp4");
  EXPECT_EQ(made->created_from().name(), "video.mp4");
  EXPECT_EQ(made->s3_id(), "s3-test");
  ASSERT_NE(extended, nullptr);
  // Asserted before files(0) is read; a file registered twice would also fail here.
  ASSERT_EQ(extended->files_size(), 1);
  EXPECT_EQ(extended->files(0).s3_path(), "uploaded-2/video.mp4");
  EXPECT_EQ(extended->files(0).name(), "video.mp4");
}

TEST_F(Registration, CatalogueFailuresAreLoggedAndReturnedUnchanged) {
  struct Case {
    const char* method;
    const char* log_prefix;
  } cases[] = {
      {"/api_video.Api/CreateRecord", "domain CreateRecord - CreateRecord err: "},
      {"/api_video.Api/AddRecordFile", "domain AddRecordFile - AddRecordFile err: "},
  };
  for (const auto& c : cases) {
    server_.Inject(c.method, 14 /* UNAVAILABLE */, "catalogue down");
  }
  auto ctx = pkg::Context::Background();
  auto created = interactor_->CreateRecord(ctx, *pkg::Uuid::Parse(Ids::kBob), "k", "n");
  auto added = interactor_->AddRecordFile(ctx, Ids::kRecord, "k", "n");
  const std::string expected = "rpc error: code = Unavailable desc = catalogue down";
  ASSERT_FALSE(created.has_value());
  ASSERT_FALSE(added.has_value());
  EXPECT_EQ(created.error().Text(), expected);
  EXPECT_EQ(added.error().Text(), expected);
  auto messages = log_.Messages();
  ASSERT_EQ(messages.size(), 2u);
  // Messages are matched by position, so cases must list the methods in the order they are called:
  // message 0 is the CreateRecord prefix followed by the expected text.
  for (size_t i = 0; i < 2; ++i) EXPECT_EQ(messages[i], cases[i].log_prefix + expected);
}

}  // namespace
}  // namespace domain::download_stuff
