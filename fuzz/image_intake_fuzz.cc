// The two image file intakes of the upload routes on one multipart request:
// Content-Type (field 1), the Content-Length header's text (field 2, no
// header when empty), a control field (field 3: first byte the size of body
// reads, second byte even for the image intake of the logo, banner and
// preview routes, odd for the ad-banner form) and the body (the rest).
// Properties: no crash, no hang; a refusal of the declared length reads no
// byte of the body; neither intake reads far past its bound; an image the
// intake accepts is within its limit, with an accepted extension and an
// accepted sniffed type; an ad-banner file is within its limit.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/body_source.h"
#include "fuzz/fuzz.h"

#include "internal/api/delivery/http/vexa/uploader/image_intake.h"
#include "pkg/core/strings.h"
#include "pkg/logger/logger.h"
#include "tools/image_sets.h"

using namespace pkg::api::httpserver;
using namespace vexa::uploader;

namespace {

constexpr int64_t kImageLimit = 4096;
constexpr int64_t kBannerFileLimit = 1024;

const ImageIntakeTexts kTexts{
    {"size", "size"}, true, {"bad file", "bad file"}, {"extension", "extension"}, {"type", "type"}};

// Counts the bytes the intake takes from the body.
class CountingBody final : public BodySource {
 public:
  explicit CountingBody(BodySource& inner) : inner_(inner) {}
  pkg::Result<size_t> Read(std::span<char> dst) override {
    auto n = inner_.Read(dst);
    if (n) read_ += *n;
    return n;
  }
  size_t read() const { return read_; }

 private:
  BodySource& inner_;
  size_t read_ = 0;
};

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto f = fuzz::Fields(fuzz::AsText(data, size), 4);
  const std::string_view control = f[2];
  const size_t piece = fuzz::PieceSize(control);
  const bool banner = control.size() > 1 && (control[1] & 1) != 0;

  // What the transport does with a declared length: the body ends there.
  std::string_view body_bytes = f[3];
  Request::Init init;
  init.method = "POST";
  init.target = "/v2/channels/c/upload-logo?object_type=record";
  init.header.Add("Content-Type", std::string(f[0]));
  init.content_length = -1;
  if (!f[1].empty()) {
    init.header.Add("Content-Length", std::string(f[1]));
    int64_t n = 0;
    auto [end, ec] = std::from_chars(f[1].data(), f[1].data() + f[1].size(), n);
    if (ec == std::errc() && end == f[1].data() + f[1].size() && n >= 0) {
      init.content_length = n;
      body_bytes = body_bytes.substr(0, static_cast<size_t>(n));
    }
  }
  fuzz::PiecewiseBody pieces(body_bytes, piece);
  CountingBody body(pieces);
  init.body = &body;
  Request r(std::move(init));
  const pkg::logger::Logger quiet;

  if (!banner) {
    auto image = readFormImage(r, quiet, "user", kImageLimit, kTexts);
    if (!image) {
      if (image.error().text.en == kTexts.size.en && body.read() == 0) return 0;
      FUZZ_CHECK(image.error().status == 400);
    } else {
      FUZZ_CHECK(static_cast<int64_t>(image->data.size()) <= kImageLimit);
      FUZZ_CHECK(tools::Contains(tools::ImageMimeTypes, image->mime_type));
      FUZZ_CHECK(
          tools::Contains(tools::ImageExtensions, pkg::FileExtension(Lower(image->file_name))));
    }
    // The declared length is checked first: nothing past the limit is read.
    FUZZ_CHECK(body.read() <= static_cast<size_t>(kImageLimit));
    return 0;
  }

  BannerForm form = BannerForm::Read(r, kBannerFileLimit);
  for (std::string_view field : {"horizontal", "vertical"}) {
    auto file = getFileDataFromForm(form, quiet, "user", field);
    if (!file) {
      FUZZ_CHECK(file.error().status == 400);
      break;
    }
    FUZZ_CHECK(static_cast<int64_t>(file->Data.size()) <= kBannerFileLimit);
    FUZZ_CHECK(file->FileHeader.Size == static_cast<int64_t>(file->Data.size()));
    FUZZ_CHECK(!file->MimeType.empty());
  }
  FUZZ_CHECK(body.read() <= static_cast<size_t>(BannerFormBound(kBannerFileLimit)) + piece);
  form.Value("object_type");
  return 0;
}
