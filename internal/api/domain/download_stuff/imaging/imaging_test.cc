#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "internal/api/domain/download_stuff/imaging/blurhash.h"
#include "internal/api/domain/download_stuff/imaging/image.h"
#include "internal/api/domain/download_stuff/imaging/library.h"
#include "internal/api/domain/download_stuff/imaging/measure.h"
#include "internal/api/domain/download_stuff/imaging/pool.h"
#include "internal/api/domain/download_stuff/imaging/testing/fixtures.h"
#include "internal/api/domain/download_stuff/imaging/transforms.h"
#include "test/support/proc_usage.h"

namespace imaging {
namespace {

using testing::ImageFormat;
using testing::ImageSize;
using testing::MakeImage;

// gtest calls SetUp once before the first test and TearDown once after the last, whatever subset
// of tests is selected, so no test starts or stops the library itself.
class Library : public ::testing::Environment {
 public:
  void SetUp() override { Genesis(); }
  void TearDown() override { Terminus(); }
};
// The variable exists for its initializer, which registers the environment while the program
// loads, before the tests run. gtest takes ownership of the object, so it must not be deleted
// here.
const auto* const kLibrary = ::testing::AddGlobalTestEnvironment(new Library);

// A plain case: 1920 / 1080 * 128 is 227.55, cut to 227. A source height of 0 (the 5 x 0 row) must
// give 0, not a division result. A narrow picture may come to 0 as well: 20 / 1000 * 32 is 0.64.
TEST(ScaledWidth, FollowsTheOrderOfOperations) {
  // Divided first, in floating point, then truncated: in the last three rows
  // w * height / h, in integers or in floating point, is one more.
  const struct {
    // In the row 7 x 10 to height 360, 0.7 has no exact double, so the product lands just below
    // 252 and truncates to 251. Rounding, or multiplying first, would change the widths this table
    // fixes.
    uint64_t w, h, height, want;
  } cases[] = {
      {1920, 1080, 128, 227}, {1000, 300, 32, 106}, {100, 50, 128, 256},     {20, 1000, 32, 0},
      {1920, 1080, 32, 56},   {227, 128, 64, 113},  {1280, 720, 1080, 1920}, {1600, 400, 625, 2500},
      {1, 1, 1080, 1080},     {5, 0, 32, 0},        {7, 10, 360, 251},       {14, 10, 720, 1007},
      {13, 360, 360, 12},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ScaledWidth(c.w, c.h, c.height), c.want) << c.w << "x" << c.h << " -> " << c.height;
  }
}

TEST(Transforms, ConvertAndResize) {
  const std::string jpeg = MakeImage("JPEG", 1920, 1080, "gradient:red-blue", 90);
  auto webp = ConvertToWebp(jpeg);
  ASSERT_TRUE(webp) << webp.error().error.Text();
  EXPECT_EQ(ImageFormat(*webp), "WEBP");
  // Conversion changes the format only; width and height must come through untouched.
  EXPECT_EQ(ImageSize(*webp), (testing::Size{1920, 1080}));

  const struct {
    uint64_t w, h, height;
    testing::Size want;
  } cases[] = {
      {1920, 1080, 128, {227, 128}},
      {1000, 300, 32, {106, 32}},
      {100, 50, 128, {256, 128}},  // enlarged
      {7, 10, 360, {251, 360}},    // 0.7 x 360 comes to just under 252
  };
  for (const auto& c : cases) {
    // The source is turned into WebP first, so the format check below shows that Resize writes
    // what it read. Given the PNG directly, it would be expected to write PNG.
    auto src = ConvertToWebp(MakeImage("PNG", c.w, c.h, "gradient:white-black"));
    ASSERT_TRUE(src);
    auto out = Resize(*src, c.height);
    ASSERT_TRUE(out) << out.error().error.Text();
    EXPECT_EQ(ImageFormat(*out), "WEBP") << "the format read is kept";
    EXPECT_EQ(ImageSize(*out), c.want) << c.w << "x" << c.h << " -> " << c.height;
  }
}

TEST(Transforms, RefusedBeforeTheLibraryScales) {
  auto narrow = Resize(MakeImage("PNG", 20, 1000, "xc:red"), 32);
  ASSERT_FALSE(narrow);
  EXPECT_EQ(narrow.error().step, Step::kResize);
  EXPECT_EQ(narrow.error().error.Text(), "cannot resize image to 0 x 32 pixels");

  for (auto result : {ConvertToWebp(""), Resize("", 32)}) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().step, Step::kRead);
    EXPECT_EQ(result.error().error.Text(), "cannot read image: empty input");
    EXPECT_TRUE(result.error().error.Is(ErrUnusableImage()));
    EXPECT_EQ(result.error().error.Status(), 400);
  }
}

// Builds the file from three pieces of 26, 38 and 38 bytes. The lengths are passed explicitly
// because the literals contain NUL bytes, at which a plain C string constructor would stop. The
// middle run is all '8' (0x38), so two neighbouring bytes read as 0x3838, which is 14392, the
// width and height the tests expect.
std::string WebpDeclaring14392Square() {
  std::string riff("RIFF8\0\0\0WEBPVP8 ,\0\0\0p\x01\0\x9d\x01*", 26);
  riff += std::string(38, '8');
  riff += std::string(
      "\x07\0\x05\0\x02\xc0L%\xa0\x02t\x01@\0\0\xfe\xf3K\x97\xfe\xdd\x9f\xff\xed"
      "\xd9\xff\xfe\xdd\x9f\xf5\xed\xce\xd5\xb1\xf8\0\0\0",
      38);
  return riff;
}

// Files an attacker or a broken client sends: each is refused as unusable with
// a text that says why, the process lives on, and memory stays low.
TEST(Transforms, HostileFiles) {
  const std::string jpeg = MakeImage("JPEG", 640, 480, "plasma:fractal", 90);
  const struct {
    const char* name;
    std::string data;
  } cases[] = {
      {"cut JPEG (inside the header)", jpeg.substr(0, 200)},
      {"cut JPEG (inside the data)", jpeg.substr(0, jpeg.size() / 2)},
      {"zero bytes", ""},
      {"30000 x 30000 PNG bomb", testing::PngBomb(30000, 30000)},
      {"100000 x 100000 PNG bomb", testing::PngBomb(100000, 100000)},
      {"12000 x 12000 PNG bomb (within width and height)", testing::PngBomb(12000, 12000)},
      {"text", "this is not an image\n"},
      // Formats the library would read if it chose by content: vector and
      // drawing formats that can name files of this machine.
      {"SVG",
       R"(<svg xmlns="http://www.w3.org/2000/svg" width="10" height="20"><rect width="10" height="20"/></svg>)"},
      {"SVG naming a local file",
       R"(<svg xmlns="http://www.w3.org/2000/svg" xmlns:xlink="http://www.w3.org/1999/xlink" width="64" height="64"><image xlink:href="/etc/hostname" width="64" height="64"/></svg>)"},
      // 102 bytes whose VP8 header declares 14392 x 14392 pixels: beyond the
      // area limit, refused before libwebp allocates the picture.
      {"WebP declaring 14392 x 14392 pixels", WebpDeclaring14392Square()},
      {"MVG",
       "push graphic-context\nviewbox 0 0 7 9\nimage over 0,0 0,0 '/etc/hostname'\npop "
       "graphic-context\n"},
  };
  testsupport::ResetPeakRss();
  const uint64_t before = testsupport::PeakRssKiB() * 1024;
  for (const auto& c : cases) {
    auto result = ConvertToWebp(c.data);
    if (result) {
      // A JPEG cut inside its data decodes to a partial picture; that is an
      // image, and its conversion must be a whole WebP of the declared size.
      EXPECT_EQ(ImageSize(*result), (testing::Size{640, 480})) << c.name;
      continue;
    }
    EXPECT_TRUE(result.error().error.Is(ErrUnusableImage())) << c.name;
    EXPECT_TRUE(result.error().error.Text().starts_with("cannot read image: ")) << c.name;
    EXPECT_GT(result.error().error.Text().size(), std::string("cannot read image: ").size())
        << c.name;
  }
  const uint64_t growth = testsupport::PeakRssKiB() * 1024 - before;
  EXPECT_LT(growth, 400u << 20) << "peak resident memory grew by " << (growth >> 20) << " MiB";
}

TEST(Transforms, WebpBeyondTheLimitsIsRefusedBeforeDecoding) {
  // The library would hand it to libwebp, which allocates the whole picture
  // (here 790 MiB) before the library looks at its limits.
  const std::string webp = WebpDeclaring14392Square();
  auto result = ConvertToWebp(webp);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().error.Text(),
            "cannot read image: 14392 x 14392 pixels is beyond the resource limits");
  // Ping has no error to return, so a refused WebP looks the same as one whose size cannot be
  // told: 0 x 0. Callers have to treat a zero as unknown, not as an empty picture.
  EXPECT_EQ(Image::Ping(webp).width, 0u);
  // Within the limits a WebP is read as before.
  auto small = ConvertToWebp(MakeImage("WEBP", 20, 10, "xc:red"));
  // Guards against a limit check that refuses WebP input altogether.
  ASSERT_TRUE(small);
  EXPECT_EQ(ImageSize(*small), (testing::Size{20, 10}));
}

TEST(Transforms, PingTakesAWebpsSizeFromItsHeader) {
  // The library decodes a whole WebP to tell its size (libwebp's picture
  // alone is 4 bytes a pixel: 11 MiB here); the header says it for nothing.
  mallopt(M_MMAP_THRESHOLD, 128 << 10);  // large blocks freshly mapped: counted
  const std::string webp = MakeImage("WEBP", 2000, 1500, "gradient:red-blue");
  testsupport::ResetPeakRss();
  const uint64_t before = testsupport::PeakRssKiB() * 1024;
  const auto d = Image::Ping(webp);
  const uint64_t growth = testsupport::PeakRssKiB() * 1024 - before;
  EXPECT_EQ(d.width, 2000u);
  EXPECT_EQ(d.height, 1500u);
  EXPECT_LT(growth, 2u << 20) << "peak resident memory grew by " << (growth >> 10) << " KiB";
}

// A BMP's size comes from its header (the library's ping of a BMP leaks on
// some of the files it refuses), read as the library reads it; a file that
// declares fewer bytes than it has, or none, is refused before the library
// reads it (its refusal leaks too).
TEST(Transforms, BmpHeadersAreReadBeforeTheLibrary) {
  auto bmp = [](uint32_t header, int32_t width, int32_t height) {
    std::string b = "BM" + std::string(12, '\0');
    auto put = [&](uint32_t v, int bytes) {
      for (int i = 0; i < bytes; ++i) b.push_back(static_cast<char>(v >> (8 * i)));
    };
    put(header, 4);
    const int field = header == 12 ? 2 : 4;
    put(static_cast<uint32_t>(width), field);
    put(static_cast<uint32_t>(height), field);
    b.append(header > 12 + 2 * static_cast<uint32_t>(field) ? header - 4 - 2 * field : 0, '\0');
    return b;
  };
  struct Case {
    std::string name, data;
    uint64_t width, height;
  };
  const Case cases[] = {
      {"core header", bmp(12, 300, 200), 300, 200},
      {"info header", bmp(40, 640, 480), 640, 480},
      {"info header, top-down rows", bmp(40, 640, -480), 640, 480},
      {"version 5 header", bmp(124, 65535, 65535), 65535, 65535},
      {"short version 2 header", bmp(16, 320, 240), 320, 240},
      {"header of no known size", bmp(24, 100, 100), 100, 100},
      {"no width", bmp(40, 0, 100), 0, 0},
      {"negative width", bmp(40, -5, 100), 0, 0},
      {"no height", bmp(40, 100, 0), 0, 0},
      {"cut in the header", bmp(40, 640, 480).substr(0, 24), 0, 0},
      {"a real one", MakeImage("BMP", 33, 17, "xc:green"), 33, 17},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto d = Image::Ping(c.data);
    EXPECT_EQ(d.width, c.width);
    EXPECT_EQ(d.height, c.height);
  }
  // A file that declares fewer bytes than it has, or none, is refused as the
  // library refuses it (which leaks when the library does it).
  const std::string real = cases[std::size(cases) - 1].data;
  EXPECT_TRUE(Image::Read(real));
  std::string unknown_size = real;
  unknown_size.replace(2, 4, 4, '\0');
  for (const std::string& bmp : {real + "trailing bytes", unknown_size}) {
    auto read = Image::Read(bmp);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().Text(), "cannot read image: length and filesize do not match");
  }
}

// A GIF of one frame whose pixels are written as uncompressed LZW codes (a
// clear code before each): `screen_size` and `frame_size` are the flags'
// size fields (a table of 2^(size+1) colours), a frame_size of -1 gives the
// frame no table of its own.
std::string Gif(unsigned width, unsigned height, bool screen_table, unsigned screen_size,
                int frame_size, const std::vector<unsigned>& pixels) {
  std::string g = "GIF89a";
  auto u16 = [&](unsigned v) {
    g.push_back(static_cast<char>(v & 0xff));
    g.push_back(static_cast<char>(v >> 8));
  };
  auto table = [&](unsigned size) { g.append(3u << (size + 1), '\x40'); };
  u16(width);
  u16(height);
  g.push_back(static_cast<char>((screen_table ? 0x80 : 0) | screen_size));
  g.append(2, '\0');
  if (screen_table) table(screen_size);
  g.push_back(',');
  u16(0);
  u16(0);
  u16(width);
  u16(height);
  g.push_back(static_cast<char>(frame_size < 0 ? 0 : 0x80 | frame_size));
  if (frame_size >= 0) table(static_cast<unsigned>(frame_size));
  constexpr unsigned kRootBits = 2;
  g.push_back(static_cast<char>(kRootBits));
  std::string bytes;
  uint32_t bits = 0;
  unsigned held = 0;
  auto put = [&](unsigned code) {
    bits |= code << held;
    for (held += kRootBits + 1; held >= 8; held -= 8, bits >>= 8) {
      bytes.push_back(static_cast<char>(bits & 0xff));
    }
  };
  for (unsigned p : pixels) {
    put(1u << kRootBits);  // clear
    put(p);
  }
  put((1u << kRootBits) + 1);  // end
  if (held > 0) bytes.push_back(static_cast<char>(bits & 0xff));
  for (size_t at = 0; at < bytes.size(); at += 255) {
    const std::string block = bytes.substr(at, 255);
    g.push_back(static_cast<char>(block.size()));
    g += block;
  }
  g += std::string(1, '\0') + ";";
  return g;
}

// A GIF whose first frame names a colour beyond its table, or whose data
// breaks off, is refused before the library reads it (the library's refusal
// leaks): the frame's own table or the screen's size decides, and real
// files, compressed, are read.
TEST(Transforms, GifColoursBeyondTheirTableAreRefusedBeforeTheLibrary) {
  struct Case {
    std::string name, gif;
    bool refused;
  };
  const Case cases[] = {
      {"two colours, both named", Gif(2, 2, true, 0, -1, {0, 1, 1, 0}), false},
      {"two colours, a third named", Gif(2, 2, true, 0, -1, {0, 1, 3, 0}), true},
      {"the frame's table of four", Gif(2, 2, true, 0, 1, {0, 1, 3, 0}), false},
      {"the frame's table of two", Gif(2, 2, true, 1, 0, {0, 2, 1, 0}), true},
      {"no screen table: its size counts", Gif(2, 2, false, 0, -1, {0, 2, 1, 0}), true},
      {"past the frame's pixels", Gif(2, 1, true, 0, -1, {0, 1, 3, 3}), false},
      {"a real one", MakeImage("GIF", 40, 30, "gradient:red-blue"), false},
      {"a real one of many colours", MakeImage("GIF", 64, 64, "plasma:fractal"), false},
  };
  const std::string real = cases[std::size(cases) - 1].gif;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = Image::Read(c.gif);
    if (c.refused) {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().Text(), "cannot read image: invalid colormap index");
    } else {
      EXPECT_TRUE(read) << read.error().Text();
    }
  }
  // Data that breaks off before the frame's pixels are all there, and a file
  // not as the format has it (a byte between the screen and the frame).
  std::string stray_byte = Gif(2, 2, true, 0, -1, {0, 1, 1, 0});
  stray_byte.insert(13 + 6, 1, '\0');
  for (const std::string& broken :
       {real.substr(0, real.size() / 2), Gif(2, 2, true, 0, -1, {0}), stray_byte}) {
    auto read = Image::Read(broken);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().Text(), "cannot read image: corrupt image");
  }
}

TEST(Transforms, HeaderCutJpegIsRefusedAsZeroByZero) {
  const std::string jpeg = MakeImage("JPEG", 64, 64, "xc:blue", 90);
  // Every cut inside the first bytes either fails to read or reads as a
  // picture with pixels; none reaches the encoder as 0 x 0.
  size_t zero = 0;
  for (size_t n = 1; n < 400 && n < jpeg.size(); ++n) {
    auto result = ConvertToWebp(jpeg.substr(0, n));
    if (!result) {
      EXPECT_TRUE(result.error().error.Is(ErrUnusableImage())) << n;
      EXPECT_FALSE(result.error().error.Text().empty()) << n;
      if (result.error().error.Text().ends_with("(0 x 0)")) ++zero;
    }
  }
  EXPECT_GT(zero, 0u) << "no cut reached the 0 x 0 check";
}

TEST(Transforms, GifIsReadButNotAnUploadType) {
  // The library reads GIF; the intake keeps GIF out by its sniffed type, so the
  // transforms only need to survive it.
  auto result = ConvertToWebp(MakeImage("GIF", 32, 16, "xc:green"));
  ASSERT_TRUE(result);
  EXPECT_EQ(ImageSize(*result), (testing::Size{32, 16}));
}

// An animation (GIF, WebP) is its first frame: blue here, then noise, then red.
TEST(Transforms, AnAnimationIsItsFirstFrame) {
  for (const std::string format : {"GIF", "WEBP"}) {
    SCOPED_TRACE(format);
    const std::string animation =
        testing::MakeAnimation(format, 64, 48, {"xc:blue", "plasma:fractal", "xc:red"});
    // Checks the fixture first: with a single frame, the assertions below would prove nothing
    // about dropping later ones.
    ASSERT_EQ(testing::FrameCount(animation), 3u);
    EXPECT_EQ(Image::Ping(animation).width, 64u);

    auto converted = ConvertToWebp(animation);
    ASSERT_TRUE(converted) << converted.error().error.Text();
    auto resized = Resize(animation, 24);
    ASSERT_TRUE(resized) << resized.error().error.Text();
    // The data members are references into converted and resized, which outlive the loop. Resizing
    // to height 24 gives 64 / 48 * 24 = 32 as width.
    const struct {
      std::string_view name;
      const std::string& data;
      testing::Size size;
    } outputs[] = {{"converted", *converted, {64, 48}}, {"resized", *resized, {32, 24}}};
    for (const auto& out : outputs) {
      SCOPED_TRACE(out.name);
      EXPECT_EQ(testing::FrameCount(out.data), 1u);
      EXPECT_EQ(ImageSize(out.data), out.size);
      // Samples the middle pixel and compares with margins instead of exact values, because
      // encoding can shift colours a little. Blue above 200 with red below 60 tells the first
      // frame from the red last one.
      const auto rgb = testing::PixelColor(out.data, out.size.width / 2, out.size.height / 2);
      EXPECT_GT(rgb.blue, 200u);
      EXPECT_LT(rgb.red, 60u);
    }

    // Later frames are never decoded: damage there goes unnoticed.
    auto damaged = ConvertToWebp(testing::DamageAfterFirstFrame(format, animation));
    EXPECT_TRUE(damaged) << damaged.error().error.Text();
  }
}

// --- BlurHash ------------------------------------------------------------

struct Raster {
  std::string name;
  size_t width, height;
  // Three bytes a pixel, row after row with no padding, so the size is width * height * 3 and the
  // stride is width * 3.
  std::vector<uint8_t> rgb;
};

// Calls f(x, y) once for each pixel, row by row from the top left; a generator with state, such as
// the noise below, depends on that order. Pixel (x, y) starts at byte (y * w + x) * 3: in a raster
// 20 wide, (2, 1) starts at 66.
Raster Fill(std::string name, size_t w, size_t h,
            const std::function<std::array<uint8_t, 3>(size_t, size_t)>& f) {
  Raster r{std::move(name), w, h, std::vector<uint8_t>(w * h * 3)};
  for (size_t y = 0; y < h; ++y) {
    for (size_t x = 0; x < w; ++x) {
      auto px = f(x, y);
      std::copy(px.begin(), px.end(), r.rgb.begin() + static_cast<long>((y * w + x) * 3));
    }
  }
  return r;
}

std::vector<Raster> BlurHashFixtures() {
  // A fixed seed, restarted on each call, makes the noisy raster identical from run to run, so a
  // mismatch can be reproduced.
  uint32_t seed = 12345;
  auto noise = [&seed] {
    // Unsigned arithmetic wraps modulo 2^32 by definition, which this generator relies on. The
    // value returned is taken from the high half and lies between -20 and 20.
    seed = seed * 1103515245u + 12345u;
    return static_cast<int>((seed >> 16) % 41) - 20;
  };
  // Converting a double outside the range of uint8_t is undefined behaviour, so the value is
  // bounded before the cast.
  auto clamp = [](double v) { return static_cast<uint8_t>(std::clamp(v, 0.0, 255.0)); };
  return {
      Fill("black", 16, 12,
           [](size_t, size_t) {
             return std::array<uint8_t, 3>{0, 0, 0};
           }),
      Fill("white", 16, 12,
           [](size_t, size_t) {
             return std::array<uint8_t, 3>{255, 255, 255};
           }),
      Fill("flat teal", 20, 10,
           [](size_t, size_t) {
             return std::array<uint8_t, 3>{0, 128, 128};
           }),
      Fill("horizontal gradient", 48, 32,
           [](size_t x, size_t) {
             // Maps columns 0 to 47 onto 0 to 255: column 10 gives 2550 / 47 = 54, and the last
             // column exactly 255. Changing the raster's width means changing the 47 too.
             auto v = static_cast<uint8_t>(x * 255 / 47);
             return std::array<uint8_t, 3>{v, 0, static_cast<uint8_t>(255 - v)};
           }),
      Fill("vertical gradient", 32, 48,
           [](size_t, size_t y) {
             auto v = static_cast<uint8_t>(y * 255 / 47);
             return std::array<uint8_t, 3>{v, v, v};
           }),
      Fill("photo-like", 64, 36,
           [&](size_t x, size_t y) {
             const double fx = static_cast<double>(x), fy = static_cast<double>(y);
             return std::array<uint8_t, 3>{
                 clamp(128 + 90 * std::sin(fx / 9) * std::cos(fy / 7) + noise()),
                 clamp(100 + 60 * std::cos((fx + fy) / 11) + noise()),
                 clamp(60 + 120 * (fy / 36) + noise())};
           }),
      Fill("one pixel wide", 1, 40,
           [](size_t, size_t y) {
             // The last row gives 39 * 6 = 234, which still fits in a byte.
             return std::array<uint8_t, 3>{static_cast<uint8_t>(y * 6), 40, 200};
           }),
      Fill("one pixel high", 40, 1,
           [](size_t x, size_t) {
             return std::array<uint8_t, 3>{200, static_cast<uint8_t>(x * 6), 40};
           }),
      Fill("one pixel", 1, 1,
           [](size_t, size_t) {
             return std::array<uint8_t, 3>{12, 200, 99};
           }),
  };
}

// Writes each raster to a file, passes them all to one run of an external Python program, and
// compares its output line by line with EncodeBlurHash. The two sides are paired by position
// alone, so the program must print one hash per raster in argument order.
TEST(BlurHash, MatchesTheIndependentReference) {
  const auto fixtures = BlurHashFixtures();
  // The process id keeps test runs going on at the same time from overwriting each other's files.
  const auto dir =
      std::filesystem::temp_directory_path() / ("blurhash-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // The reference is told 3 and 4 components, while the call under test leaves them to its
  // defaults; the two must agree for the hashes to match.
  std::string command = std::string(SYSTEM_PYTHON3) + " " + BLURHASH_REFERENCE + " 3 4";
  for (size_t i = 0; i < fixtures.size(); ++i) {
    const auto path = dir / std::to_string(i);
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the reference program is started.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(fixtures[i].rgb.data()),
               static_cast<std::streamsize>(fixtures[i].rgb.size()));
    command += " " + std::to_string(fixtures[i].width) + ":" + std::to_string(fixtures[i].height) +
               ":" + path.string();
  }
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, pipe)) output.append(buf, n);
  // The output has been read to its end by now, so the child cannot be stuck on a full pipe. A
  // status of 0 means it started and exited normally; otherwise its output is shown.
  ASSERT_EQ(::pclose(pipe), 0) << output;
  std::filesystem::remove_all(dir);

  std::istringstream lines(output);
  for (const auto& f : fixtures) {
    std::string want;
    ASSERT_TRUE(std::getline(lines, want)) << f.name;
    auto got = EncodeBlurHash(f.rgb, f.width, f.height, f.width * 3);
    ASSERT_TRUE(got) << f.name;
    EXPECT_EQ(*got, want) << f.name;
    // One character for the component counts, one for the largest AC value, four for the DC colour
    // and two for each of the 3 * 4 - 1 = 11 others: 1 + 1 + 4 + 22 = 28.
    EXPECT_EQ(got->size(), 28u) << f.name;
  }
}

TEST(BlurHash, RefusesBadInput) {
  // Twelve bytes are exactly a 2 x 2 raster of 3 bytes a pixel. The 2 x 3 case would need 18, so
  // it must be refused before reading past the end; the last case has enough pixels, but 10
  // components where the format allows at most 9.
  const std::vector<uint8_t> px(12, 0);
  const struct {
    const char* name;
    pkg::Result<std::string> got;
  } cases[] = {
      {"empty", EncodeBlurHash(px, 0, 0, 0)},
      {"short raster", EncodeBlurHash(px, 2, 3, 6)},
      {"components", EncodeBlurHash(px, 2, 2, 6, 10, 4)},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.got) << c.name;
    EXPECT_TRUE(c.got.error().Text().starts_with("blurhash: ")) << c.name;
  }
}

TEST(Measure, RatioOfTheDerivativeAndA28CharacterHash) {
  const struct {
    uint64_t w, h;
    double ratio;
  } cases[] = {{56, 32, 1.75}, {640, 360, 1.7777777777777777}, {64, 64, 1.0}, {1, 40, 0.025}};
  for (const auto& c : cases) {
    auto m = Measure(MakeImage("WEBP", c.w, c.h, "plasma:fractal"));
    ASSERT_TRUE(m) << c.w << "x" << c.h;
    // Compared exactly, not within a tolerance: one division of the two sizes in double gives
    // these literals, such as 56 / 32 = 1.75.
    EXPECT_EQ(m->aspect_ratio, c.ratio);
    EXPECT_EQ(m->blur_hash.size(), 28u);
  }
  // Bears the RIFF and WEBP markers but no picture, so it must be reported as a decoding failure,
  // not as a failed hash.
  auto broken = Measure("RIFF....WEBPVP8 garbage");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().step, MeasureStep::kDecode);
}

// --- The work pool -------------------------------------------------------

TEST(WorkPool, BoundsJobsAndDropsCancelledWaiters) {
  // With a single slot, one parked job is enough to make the next ones wait.
  WorkPool pool(1);
  std::mutex mu;
  std::condition_variable cv;
  // Both flags are guarded by mu and share one condition variable, used in both directions: the
  // job announces that it started, the test tells it to finish. Each wait therefore checks its own
  // flag.
  bool release = false;
  bool started = false;
  std::thread blocker([&] {
    auto st = pool.Run(pkg::Context::Background(), [&] {
      std::unique_lock lock(mu);
      started = true;
      cv.notify_all();
      // Waiting gives up mu, which lets the test thread see started and later set release. The job
      // keeps its slot all this time.
      cv.wait(lock, [&] { return release; });
      return pkg::Ok();
    });
    EXPECT_TRUE(st);
  });
  {
    std::unique_lock lock(mu);
    // Until the blocker is known to run, the next job could take the free slot instead of
    // queueing.
    cv.wait(lock, [&] { return started; });
  }

  // The only slot is busy: this job waits in the queue until its client goes.
  auto [ctx, cancel] = pkg::Context::Background().WithCancel();
  // Needs no lock: it is read only after the waiter thread has been joined.
  bool ran = false;
  std::thread waiter([&, ctx = ctx] {
    auto st = pool.Run(ctx, [&] {
      ran = true;
      return pkg::Ok();
    });
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), pkg::kContextCanceled);
  });
  while (pool.queued() == 0) std::this_thread::yield();
  // Cancelled only once the job is seen in the queue, so the test covers a waiter being dropped
  // and not a context that was dead on arrival.
  cancel();
  waiter.join();
  EXPECT_FALSE(ran);
  // A cancelled job must leave the queue while the slot is still busy, not linger until a worker
  // reaches it.
  EXPECT_EQ(pool.queued(), 0u);

  // A deadline ends the wait the same way.
  auto expired = pkg::Context::Background().WithTimeout(std::chrono::milliseconds(20));
  // Runs on the test's own thread and blocks there until the 20 ms are over, since the blocker
  // still holds the slot.
  auto st = pool.Run(expired, [] { return pkg::Ok(); });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), pkg::kDeadlineExceeded);

  {
    // The flag is changed under the mutex so that the change cannot fall between the job's check
    // of it and its going to sleep, which would lose the wakeup.
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  blocker.join();
  // Shows that the slot is usable again and that a job's own error reaches the caller with its
  // text unchanged.
  auto after = pool.Run(pkg::Context::Background(), [] { return pkg::Fail("job failed"); });
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().Text(), "job failed");
}

TEST(WorkPool, LargeJobsWaitForMemoryNotForSlots) {
  // Two slots and a memory budget of 100. The parked job declares 60, so a job of 40 just fits
  // (100) while another of 60 does not (120).
  WorkPool pool(2, 100);
  std::mutex mu;
  std::condition_variable cv;
  bool release = false, started = false;
  std::thread big([&] {
    EXPECT_TRUE(pool.Run(
        pkg::Context::Background(),
        [&] {
          std::unique_lock lock(mu);
          started = true;
          cv.notify_all();
          cv.wait(lock, [&] { return release; });
          return pkg::Ok();
        },
        60));
  });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return started; });
  }
  // A small job fits beside it; a second large one waits although a slot is free.
  EXPECT_TRUE(pool.Run(
      pkg::Context::Background(), [] { return pkg::Ok(); }, 40));
  bool second_ran = false;
  std::thread second([&] {
    EXPECT_TRUE(pool.Run(
        pkg::Context::Background(),
        [&] {
          second_ran = true;
          return pkg::Ok();
        },
        60));
  });
  while (pool.queued() == 0) std::this_thread::yield();
  // Being queued for a moment is normal even for a job that may run. The pause gives a pool that
  // ignored the budget time to start it, which the next check would catch.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(second_ran);
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  big.join();
  // The second job can finish only after the first has given back its 60, so big has to be
  // released before this join.
  second.join();
  EXPECT_TRUE(second_ran);
  // A job beyond the whole budget still runs when it is alone.
  EXPECT_TRUE(pool.Run(
      pkg::Context::Background(), [] { return pkg::Ok(); }, 1000));
}

TEST(WorkPool, SizedToTheCores) {
  WorkPool pool;
  // hardware_concurrency may return 0 when the number is unknown; the pool must still have one
  // slot then.
  EXPECT_EQ(pool.slots(), std::max(1u, std::thread::hardware_concurrency()));
  EXPECT_EQ(pool.helpers(), pool.slots());
}

// A thread starter that lets `allowed` threads start and refuses the rest as
// the system does (std::system_error, EAGAIN).
ThreadStarter Allowing(int allowed) {
  // Held by shared_ptr because the returned callable can be copied; the copies must draw on the
  // same count.
  auto left = std::make_shared<std::atomic<int>>(allowed);
  return [left](std::function<void(std::stop_token)> body) {
    // fetch_sub returns the value before the subtraction. With 2 allowed, the calls see 2 and 1
    // and start a thread, the third sees 0 and throws, and later ones see negative numbers and
    // throw too.
    if (left->fetch_sub(1) <= 0) {
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                              "thread refused");
    }
    return std::jthread(std::move(body));
  };
}

TEST(WorkPool, AThrowingJobFailsAndThePoolGoesOn) {
  // One slot means one thread runs the jobs, so the follow-up job in the loop would fail or hang
  // if an exception had ended that thread.
  WorkPool pool(1);
  const auto ctx = pkg::Context::Background();
  const struct {
    const char* name;
    std::function<pkg::Status()> job;
    const char* text;
  } cases[] = {
      {"standard exception", []() -> pkg::Status { throw std::runtime_error("boom"); },
       "image work failed: boom"},
      {"allocation", []() -> pkg::Status { throw std::bad_alloc(); },
       "image work failed: std::bad_alloc"},
      {"anything else", []() -> pkg::Status { throw 42; }, "image work failed: unknown exception"},
      {"main step alongside",
       [&pool] {
         // Alongside is called from inside a running job here, as the loop passes this callable to
         // Run. An exception from either of its steps must come out as that job's error.
         return pool.Alongside([]() -> pkg::Status { throw std::runtime_error("main"); },
                               [] { return pkg::Ok(); });
       },
       "image work failed: main"},
      {"side step alongside",
       [&pool] {
         return pool.Alongside([] { return pkg::Ok(); },
                               []() -> pkg::Status { throw std::runtime_error("side"); });
       },
       "image work failed: side"},
  };
  for (const auto& c : cases) {
    auto st = pool.Run(ctx, c.job);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().Text(), c.text) << c.name;
    // The same thread serves the next job.
    EXPECT_TRUE(pool.Run(ctx, [] { return pkg::Ok(); })) << c.name;
  }
}

TEST(WorkPool, AlongsideOverlapsOnAHelperOrRunsInTurn) {
  const auto ctx = pkg::Context::Background();
  // With 2 slots wanted and 4 threads allowed, there are 2 workers and 2 helpers. With only 2
  // allowed, both must become workers and no helper is left, so job threads take precedence over
  // helpers.
  const struct {
    const char* name;
    int threads_allowed;
    size_t slots, helpers;
    bool overlapped;
    // An upper bound: the wait ends as soon as the side step is done. Without a helper the side
    // step comes after the main one, so the full 100 ms pass and the flag is still false.
    int main_waits_ms;  // for the side step to finish
  } cases[] = {
      {"a helper per slot", 4, 2, 2, true, 5000},
      {"helpers refused: in turn on the job's thread", 2, 2, 0, false, 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WorkPool pool(2, 0, Allowing(c.threads_allowed));
    EXPECT_EQ(pool.slots(), c.slots);
    EXPECT_EQ(pool.helpers(), c.helpers);
    std::thread::id main_thread, side_thread;
    // Atomic because with a helper the two steps touch it at the same time. The thread ids are
    // each written by one step and read after Run has returned.
    std::atomic<bool> side_done = false;
    bool side_done_before_main_ended = false;
    auto st = pool.Run(ctx, [&] {
      return pool.Alongside(
          [&] {
            main_thread = std::this_thread::get_id();
            // With a helper, the side step finishes while this one waits.
            for (int i = 0; i < c.main_waits_ms && !side_done; ++i) {
              std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            side_done_before_main_ended = side_done;
            return pkg::Ok();
          },
          [&] {
            side_thread = std::this_thread::get_id();
            side_done = true;
            // The main step succeeds, so this error can reach the caller only if Alongside reports
            // the side step's result too.
            return pkg::Fail("side failed");
          });
    });
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "side failed");
    // Different thread ids prove that a helper was used; equal ones prove that the job's own
    // thread ran both steps in turn.
    EXPECT_EQ(main_thread != side_thread, c.overlapped);
    EXPECT_EQ(side_done_before_main_ended, c.overlapped);
  }
}

TEST(WorkPool, NoThreadAtAllFailsEveryJobAtOnce) {
  // Refusing each thread must not make the constructor throw; the pool comes up with no slots.
  WorkPool pool(2, 0, Allowing(0));
  EXPECT_EQ(pool.slots(), 0u);
  bool ran = false;
  // The context here never ends, so a job put in the queue would wait forever with no worker to
  // take it. Run must fail at once instead, without calling the job or leaving it queued.
  auto st = pool.Run(pkg::Context::Background(), [&] {
    ran = true;
    return pkg::Ok();
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "image work pool: no thread could be started");
  EXPECT_FALSE(ran);
  EXPECT_EQ(pool.queued(), 0u);
}

}  // namespace
}  // namespace imaging
