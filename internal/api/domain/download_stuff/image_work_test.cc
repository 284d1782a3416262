/*
 * Runs ImageWork against the real image library with generated images. The tests check the sizes,
 * formats and measurements of each plan, the agreement of Process with the single transforms, the
 * stage and log text of failures, the peak memory against the pool's reservation, and pools that
 * are refused threads or requests already cancelled. The image library is set up once for the
 * whole program, while each test gets its own log, pool and context.
 */
#include "internal/api/domain/download_stuff/image_work.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <optional>
#include <system_error>
#include <thread>

#include "internal/api/domain/download_stuff.h"
#include "internal/api/domain/download_stuff/imaging/library.h"
#include "internal/api/domain/download_stuff/imaging/testing/fixtures.h"
#include "pkg/logger/testing/captured_log.h"
#include "test/support/proc_usage.h"
#include "test/support/sanitized.h"

namespace domain::download_stuff {
namespace {

using imaging::testing::ImageFormat;
using imaging::testing::ImageSize;
using imaging::testing::MakeImage;
using Size = imaging::testing::Size;

// Brackets the whole run, because the library's start and end are global to the process and not a
// matter for a single test.
class Library : public ::testing::Environment {
 public:
  void SetUp() override {
    imaging::Genesis();
    // Large blocks always freshly mapped (as the service has it), so that
    // the peak memory a test measures is not hidden by heap memory that an
    // earlier test left resident.
    mallopt(M_MMAP_THRESHOLD, 128 << 10);
  }
  void TearDown() override { imaging::Terminus(); }
};
// Registered during static initialization, before the tests run. GoogleTest takes ownership of the
// environment, so it is not deleted here.
const auto* const kLibrary = ::testing::AddGlobalTestEnvironment(new Library);

using pkg::logger::testing::CapturedLog;

using testsupport::kSanitized;

// GoogleTest builds a new fixture for each test, so no log lines or pool state carry over. `log`
// must stay declared before `transforms`, whose initializer takes the logger from it.
struct ImageWorkTest : ::testing::Test {
  CapturedLog log;
  ImageWork transforms{log.logger(), std::make_shared<imaging::WorkPool>(2)};
  pkg::Context ctx = pkg::Context::Background();
};

// Expected widths are cut, not rounded, at each step, and a chained step starts from the cut
// width. For the logo 128 * 1920 / 1080 = 227.6 gives 227, then 64 * 227 / 128 = 113.5 gives 113,
// then 32 * 113 / 64 = 56.5 gives 56.
TEST_F(ImageWorkTest, ProcessMakesEachKindsDerivatives) {
  const struct {
    const char* name;
    std::string upload;
    DerivativePlan plan;
    std::vector<Size> sizes;
    // The ratio of the measured derivative, not of the upload: the logo has 56 / 32 = 1.75, though
    // 1920 / 1080 is about 1.78. The horizontal ad banner measures 2500 / 625 = 4, the vertical
    // one 37 / 148 = 0.25.
    double ratio;
  } cases[] = {
      {"logo from a 1920 x 1080 PNG",
       MakeImage("PNG", 1920, 1080, "gradient:red-blue"),
       LogoPlan(),
       {{227, 128}, {113, 64}, {56, 32}},
       1.75},
      {"banner from a 1920 x 1080 JPEG",
       MakeImage("JPEG", 1920, 1080, "plasma:fractal", 90),
       BannerPlan(),
       {{526, 296}, {263, 148}},
       263.0 / 148},
      {"preview from 1280 x 720, enlarged",
       MakeImage("PNG", 1280, 720, "gradient:white-navy"),
       PreviewPlan(),
       {{1920, 1080}, {1280, 720}, {640, 360}},
       1.7777777777777777},
      {"horizontal ad banner",
       MakeImage("JPEG", 1600, 400, "plasma:fractal", 90),
       AdBannerPlan(false),
       {{224, 56}, {592, 148}, {640, 160}, {1600, 400}, {2500, 625}},
       4},
      {"vertical ad banner",
       MakeImage("PNG", 400, 1600, "gradient:red-blue"),
       AdBannerPlan(true),
       {{14, 56}, {37, 148}, {40, 160}, {100, 400}, {156, 625}},
       37.0 / 148},
  };
  for (const auto& c : cases) {
    auto got = transforms.Process(ctx, "upload.png", "image/png", c.upload, c.plan);
    ASSERT_TRUE(got) << c.name << ": " << got.error().error.Text();
    EXPECT_EQ(got->original.ext, ".webp") << c.name;
    EXPECT_EQ(got->original.mime_type, "image/webp") << c.name;
    EXPECT_EQ(ImageFormat(got->original.data), "WEBP") << c.name;
    // Conversion changes the format and leaves the dimensions alone.
    EXPECT_EQ(ImageSize(got->original.data), ImageSize(c.upload)) << c.name;
    ASSERT_EQ(got->derivatives.size(), c.sizes.size()) << c.name;
    for (size_t i = 0; i < c.sizes.size(); ++i) {
      EXPECT_EQ(ImageFormat(got->derivatives[i]), "WEBP") << c.name << " step " << i;
      EXPECT_EQ(ImageSize(got->derivatives[i]), c.sizes[i]) << c.name << " step " << i;
    }
    // Compared exactly, so an expected value has to be the same double that dividing the two whole
    // numbers yields.
    EXPECT_EQ(got->measurement.aspect_ratio, c.ratio) << c.name;
    // A BlurHash has 4 + 2 * n characters for n components, so 28 stands for 12 components.
    EXPECT_EQ(got->measurement.blur_hash.size(), 28u) << c.name;
  }
}

// A 1080-row upload meets PreviewPlan's first height, so step 0 takes the branch of ImageJob that
// neither scales nor encodes.
TEST_F(ImageWorkTest, DerivativeAtTheUploadsOwnSizeIsTheOriginal) {
  const std::string upload = MakeImage("JPEG", 1920, 1080, "plasma:fractal", 90);
  auto got = transforms.Process(ctx, "a.jpg", "image/jpeg", upload, PreviewPlan());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->derivatives[0], got->original.data);
  // These two scale from the raster that step 0 has to keep even though it made no bytes of its
  // own.
  EXPECT_EQ(ImageSize(got->derivatives[1]), (Size{1280, 720}));
  EXPECT_EQ(ImageSize(got->derivatives[2]), (Size{640, 360}));
}

// Only sizes and the ratio are compared: the single transforms decode encoded bytes again at each
// step, while Process scales rasters, so the bytes may differ. From 1000 x 300 the widths are 426,
// 213 and 106 on both paths.
TEST_F(ImageWorkTest, ProcessAgreesWithStepByStepTransforms) {
  const std::string upload = MakeImage("JPEG", 1000, 300, "plasma:fractal", 90);
  auto whole = transforms.Process(ctx, "a.jpg", "image/jpeg", upload, LogoPlan());
  ASSERT_TRUE(whole);
  auto prepared = transforms.PrepareOriginal(ctx, "a.jpg", "image/jpeg", upload);
  ASSERT_TRUE(prepared);
  EXPECT_EQ(prepared->ext, ".webp");
  // Each pass feeds the last output back in, which mirrors LogoPlan's chain, and the final 32-row
  // image is the one measured.
  std::string previous = prepared->data;
  for (size_t i = 0; i < 3; ++i) {
    auto step = transforms.resize(ctx, previous, LogoPlan().steps[i].height);
    ASSERT_TRUE(step);
    EXPECT_EQ(ImageSize(*step), ImageSize(whole->derivatives[i])) << i;
    previous = *step;
  }
  auto measured = transforms.Measure(ctx, previous);
  ASSERT_TRUE(measured);
  EXPECT_EQ(measured->aspect_ratio, whole->measurement.aspect_ratio);
}

TEST_F(ImageWorkTest, WebpUploadsAreKeptAsSent) {
  const std::string webp = MakeImage("WEBP", 300, 200, "gradient:red-blue");
  const struct {
    const char* name;
    const char* ext;
  } cases[] = {{"cover.WEBP", ".WEBP"}, {"cover", ""}};
  // The extension is taken from the name as written, with its dot and case, and a name without one
  // gives an empty extension rather than ".webp".
  for (const auto& c : cases) {
    auto got = transforms.Process(ctx, c.name, "image/webp", webp, BannerPlan());
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(got->original.data, webp) << c.name;
    EXPECT_EQ(got->original.ext, c.ext) << c.name;
    auto prepared = transforms.PrepareOriginal(ctx, c.name, "image/webp", webp);
    ASSERT_TRUE(prepared);
    EXPECT_EQ(prepared->data, webp);
    EXPECT_EQ(prepared->ext, c.ext);
  }
  // Only the exact type text keeps an upload: anything else is converted.
  auto upper = transforms.PrepareOriginal(ctx, "a.png", "IMAGE/WEBP", webp);
  ASSERT_TRUE(upper);
  EXPECT_EQ(upper->ext, ".webp");
  EXPECT_NE(upper->data, webp);
}

// The 20 x 1000 case fails late because the chain narrows it: 128 rows give a width of 2, 64 rows
// give 1, and 32 rows give 0. Its height of 32 thus shows that the first two steps passed.
// Conversion failures carry height 0, as they belong to no derivative.
TEST_F(ImageWorkTest, FailuresTellTheStep) {
  const std::string garbage = "\x89PNG\r\n\x1A\n but nothing after";
  const struct {
    const char* name;
    std::string upload;
    std::string mime;
    ProcessFailure::Stage stage;
    unsigned height;
    bool unusable;
    std::string log;
  } cases[] = {
      {"unreadable PNG", garbage, "image/png", ProcessFailure::kConvert, 0, true,
       "ReadImageBlob reading image with error: cannot read image: "},
      {"unreadable WebP kept as is: the first resize meets it", "RIFF\x10\0\0\0WEBPVP8 xx",
       "image/webp", ProcessFailure::kResize, 128, true,
       "ReadImageBlob reading image with error: cannot read image: "},
      {"20 x 1000: a width of 0 at height 32", MakeImage("PNG", 20, 1000, "xc:red"), "image/png",
       ProcessFailure::kResize, 32, true,
       "AdaptiveResizeImage resizing image with error: cannot resize image to 0 x 32 pixels"},
      {"decompression bomb", imaging::testing::PngBomb(30000, 30000), "image/png",
       ProcessFailure::kConvert, 0, true, "cannot read image: "},
  };
  for (const auto& c : cases) {
    // A log of its own for each case, hiding the fixture's, so that a line from an earlier case
    // cannot satisfy the search below.
    CapturedLog log;
    ImageWork t(log.logger(), std::make_shared<imaging::WorkPool>(1));
    auto got = t.Process(ctx, "x.png", c.mime, c.upload, LogoPlan());
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().stage, c.stage) << c.name << ": " << got.error().error.Text();
    EXPECT_EQ(got.error().height, c.height) << c.name;
    EXPECT_EQ(got.error().error.Is(ErrUnusableImage()), c.unusable) << c.name;
    EXPECT_NE(log.Text().find(c.log), std::string::npos) << c.name << ": " << log.Text();
  }

  // Empty input goes through the single transforms here, which reach the library by RunStep and
  // not by ImageJob.
  auto empty = transforms.convertToWEBP(ctx, "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "cannot read image: empty input");
  auto resized = transforms.resize(ctx, "", 32);
  ASSERT_FALSE(resized);
  EXPECT_TRUE(resized.error().Is(ErrUnusableImage()));
}

TEST_F(ImageWorkTest, PoolReservationCoversTheImageWork) {
  // The peak memory of one upload's whole image work stays within what the
  // work pool reserves for it (give or take 1 MiB: the codecs' row buffers
  // and the test's own allocations). A WebP upload is decoded by libwebp
  // into a buffer of its own (4 bytes a pixel) beside the library's pixels;
  // any other upload is encoded to WebP, and libwebp's picture comes on top.
  if (kSanitized) GTEST_SKIP() << "resident memory under a sanitizer measures its allocator";
  constexpr uint64_t kSlack = 1 << 20;
  // Of an animation only the first frame is read, and reserved for.
  const std::vector<std::string> frames = {"xc:navy", "xc:teal", "xc:olive", "xc:maroon"};
  // `converted` must agree with `mime`: the test passes it to ImageWorkCost itself, while Process
  // derives it from the type. LogoPlan's largest derivative of a 2000 x 1500 upload is 170 x 128,
  // 21760 pixels against 3000000, so reading and encoding the upload dominate.
  const struct {
    const char* name;
    const char* mime;
    bool converted;
    std::string data;
  } cases[] = {
      {"WEBP", "image/webp", false, MakeImage("WEBP", 2000, 1500, "gradient:red-blue")},
      {"PNG", "image/png", true, MakeImage("PNG", 2000, 1500, "gradient:red-blue")},
      {"JPEG", "image/jpeg", true, MakeImage("JPEG", 2000, 1500, "gradient:red-blue")},
      {"animated WEBP", "image/webp", false,
       imaging::testing::MakeAnimation("WEBP", 1000, 750, frames)},
      {"animated GIF", "image/gif", true,
       imaging::testing::MakeAnimation("GIF", 1000, 750, frames)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Copied before the baseline is taken, so the upload's own bytes do not count as growth. The
    // cost is also computed first, because the bytes are moved away below.
    std::string data = c.data;
    const uint64_t reserved = ImageWorkCost(data, c.converted, LogoPlan());
    // The peak is reset before it is read as the baseline; otherwise a higher peak from an earlier
    // case would hide this one's growth.
    testsupport::ResetPeakRss();
    const uint64_t before = testsupport::PeakRssKiB() * 1024;
    auto got = transforms.Process(ctx, "a", c.mime, std::move(data), LogoPlan());
    ASSERT_TRUE(got) << got.error().error.Text();
    const uint64_t growth = testsupport::PeakRssKiB() * 1024 - before;
    EXPECT_LE(growth, reserved + kSlack)
        << "peak growth " << growth / 1024 << " KiB, reserved " << reserved / 1024 << " KiB";
  }
}

// Threads that the system refuses when the pool starts: without a helper the
// original's encoding runs after the derivatives; without any thread the work
// fails at once, as a failed step the operations log and answer 500.
TEST(ImageWorkPool, RefusedThreadsDegradeOrFail) {
  const struct {
    const char* name;
    int threads_allowed;
    std::optional<ProcessFailure::Stage> failure;
  } cases[] = {
      {"a slot, no helper", 1, std::nullopt},
      {"no thread", 0, ProcessFailure::kWork},
  };
  const std::string png = MakeImage("PNG", 640, 360, "gradient:red-blue");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Shared, so that copies of the lambda held by the pool count down together, and atomic in
    // case threads are started concurrently.
    auto left = std::make_shared<std::atomic<int>>(c.threads_allowed);
    auto pool = std::make_shared<imaging::WorkPool>(
        1, 0, [left](std::function<void(std::stop_token)> body) {
          // fetch_sub returns the count before the decrement. With 1 allowed the first call sees 1
          // and starts a thread and the second sees 0 and is refused; with 0 allowed the first
          // call is refused.
          if (left->fetch_sub(1) <= 0) {
            // The same exception and error code that std::jthread's constructor gives when the
            // system has no thread to spare.
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                    "refused");
          }
          return std::jthread(std::move(body));
        });
    CapturedLog log;
    ImageWork t(log.logger(), pool);
    auto got = t.Process(pkg::Context::Background(), "a.png", "image/png", png, LogoPlan());
    if (!c.failure) {
      ASSERT_TRUE(got) << got.error().error.Text();
      EXPECT_EQ(ImageFormat(got->original.data), "WEBP");
      EXPECT_EQ(ImageSize(got->original.data), (Size{640, 360}));
      continue;
    }
    ASSERT_FALSE(got);
    // The job never ran and so recorded no failure; with the context still live, Outcome picks
    // kWork and passes the pool's error on as it is.
    EXPECT_EQ(got.error().stage, *c.failure);
    EXPECT_EQ(got.error().error.Text(), "image work pool: no thread could be started");
  }
}

// The PNG is valid and would pass LogoPlan, so the cancelled context is the one reason for Process
// to fail.
TEST_F(ImageWorkTest, CancelledRequestDoesNoImageWork) {
  auto [cancelled, cancel] = ctx.WithCancel();
  cancel();
  auto got = transforms.Process(cancelled, "a.png", "image/png", MakeImage("PNG", 64, 64, "xc:red"),
                                LogoPlan());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().stage, ProcessFailure::kCanceled);
  EXPECT_EQ(got.error().error.Text(), pkg::kContextCanceled);
}

}  // namespace
}  // namespace domain::download_stuff
