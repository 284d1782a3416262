// The two image file intakes on requests filled by hand: every refusal with
// its answer and log line, how much of the body each one reads, and what a
// successful intake yields.
#include "internal/api/delivery/http/vexa/uploader/image_intake.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <charconv>

#include "pkg/logger/testing/captured_log.h"

namespace vexa::uploader {
namespace {

// The three samples are a signature followed by plain words: enough for sniffing a type, but not
// images that could be decoded.
const std::string kJpeg = "\xFF\xD8\xFF\xE0 jpeg bytes";
const std::string kPng = std::string("\x89PNG\r\n\x1A\n", 8) + "png bytes";
const std::string kGif = "GIF89a gif bytes";

// A body handed out in pieces; counts what the intake read. An endless body
// repeats its filler after the data.
class CountingBody : public httpserver::BodySource {
 public:
  explicit CountingBody(std::string data, bool endless = false)
      : data_(std::move(data)), endless_(endless) {}
  pkg::Result<size_t> Read(std::span<char> dst) override {
    // Hands out at most 4096 bytes per call however large `dst` is, so read() grows in small steps
    // and shows closely where the intake stopped.
    size_t n = std::min<size_t>(dst.size(), 4096);
    // A finite body returns 0 once all its data is out, which ends it. An endless one skips this
    // clamp, so only the reader's own bound can stop it.
    if (!endless_) n = std::min(n, data_.size() - pos_);
    for (size_t i = 0; i < n; ++i) {
      dst[i] = pos_ + i < data_.size() ? data_[pos_ + i] : 'x';
    }
    pos_ += n;
    return n;
  }
  size_t read() const { return pos_; }

 private:
  std::string data_;
  bool endless_;
  size_t pos_ = 0;
};

struct Part {
  std::string field;
  std::string filename;  // empty: a value field
  std::string content;
};

// The delimiter is fixed to match the default content type of TestRequest. Names and contents go
// in unescaped, so they must not contain quotes or the delimiter itself.
std::string Multipart(const std::vector<Part>& parts) {
  std::string body;
  for (const auto& p : parts) {
    body += "--BOUNDARY\r\nContent-Disposition: form-data; name=\"" + p.field + "\"";
    if (!p.filename.empty()) body += "; filename=\"" + p.filename + "\"";
    body += "\r\n\r\n" + p.content + "\r\n";
  }
  return body + "--BOUNDARY--\r\n";
}

// A request with `body`; `content_length` as the header's text (nullopt: no
// header, the body is chunked).
struct TestRequest {
  TestRequest(std::string body, std::optional<std::string> content_length,
              std::string content_type = "multipart/form-data; boundary=BOUNDARY",
              bool endless = false, std::string target = "/upload")
      : source(std::move(body), endless) {
    httpserver::Request::Init init;
    init.method = "POST";
    init.target = std::move(target);
    init.header.Add("Content-Type", std::move(content_type));
    // Stays -1 when there is no header, and also when the header's text gives no positive number.
    init.content_length = -1;
    if (content_length) {
      init.header.Add("Content-Length", *content_length);
      int64_t n = 0;
      std::from_chars(content_length->data(), content_length->data() + content_length->size(), n);
      // from_chars stops at the first character that is not a digit, so "12ab" sets 12 here while
      // the header keeps its full text. The intake parses the header, so the case still tests text
      // that is not a number.
      if (n > 0) init.content_length = n;
    }
    // The request keeps a pointer to `source`, so a TestRequest has to stay where it was
    // constructed.
    init.body = &source;
    request = std::make_unique<httpserver::Request>(std::move(init));
  }
  // Declared before `request` so that it is destroyed after it, as the request points here.
  CountingBody source;
  std::unique_ptr<httpserver::Request> request;
};

using pkg::logger::testing::CapturedLog;

// The four texts differ from one another, so the text of an answer tells which step refused.
const ImageIntakeTexts kTexts{
    {"size", "размер"}, true, {"bad file", "плохой"}, {"extension", "расширение"}, {"type", "тип"}};

TEST(ReadFormImage, RefusalsAndWhatTheyRead) {
  const int64_t limit = 4096;
  const std::string ok = Multipart({{"file", "a.png", kPng}});
  // Declared for the body that is cut 30 bytes short. The closing line and the line break before
  // it take 16 of those bytes, the other 14 come off the 17 bytes of kPng, so the body ends inside
  // the file with 3 bytes of it sent.
  const std::string len = std::to_string(ok.size());
  const struct {
    const char* name;
    std::string body;
    // nullopt sends no header, "" stands for the true length of the body, and other text is sent
    // as it is.
    std::optional<std::string> content_length;
    // "" selects the multipart type with the BOUNDARY delimiter.
    std::string content_type;
    std::string_view answer;
    // A piece of text that the log must contain, not the whole log.
    std::string log;
    // False demands that not one byte was read; true makes no demand, as the amount depends on the
    // parser.
    bool reads_body;
  } cases[] = {
      {"no Content-Length (chunked)", ok, std::nullopt, "", "size",
       "error: incorrect Content-Length file size", false},
      {"Content-Length 0", ok, "0", "", "size", "incorrect Content-Length", false},
      {"negative", ok, "-5", "", "size", "incorrect Content-Length", false},
      {"not a number", ok, "12ab", "", "size", "incorrect Content-Length", false},
      {"one byte over the limit", std::string(4097, 'x'), "4097", "", "size",
       "incorrect Content-Length", false},
      {"file in another field", Multipart({{"image", "a.png", kPng}}), "", "", "bad file",
       "FormFile from request by user id: u1 and err : http: no such file", true},
      {"not a multipart body", "a=b", "3", "application/x-www-form-urlencoded", "bad file",
       "FormFile from request by user id: u1 and err : http: request Content-Type isn't "
       "multipart/form-data",
       false},
      {"body cut mid-file", ok.substr(0, ok.size() - 30), len, "", "bad file",
       "FormFile from request by user id: u1", true},
      {"GIF named picture.gif", Multipart({{"file", "picture.gif", kGif}}), "", "", "extension",
       "get inappropriate ext in file picture.gif", true},
      {"name without a dot", Multipart({{"file", "picture", kPng}}), "", "", "extension",
       "get inappropriate ext in file picture", true},
      {"image.jpeg.exe", Multipart({{"file", "image.jpeg.exe", kJpeg}}), "", "", "extension",
       "get inappropriate ext", true},
      {"text named picture.png", Multipart({{"file", "picture.png", "just text"}}), "", "", "type",
       "get inappropriate mime type in file picture.png", true},
      {"GIF named Picture.PNG", Multipart({{"file", "Picture.PNG", kGif}}), "", "", "type",
       "get inappropriate mime type in file Picture.PNG", true},
  };
  for (const auto& c : cases) {
    CapturedLog log;
    const std::string cl = c.content_length && c.content_length->empty()
                               ? std::to_string(c.body.size())
                               : c.content_length.value_or("");
    TestRequest req(
        c.body, c.content_length ? std::optional(cl) : std::nullopt,
        c.content_type.empty() ? "multipart/form-data; boundary=BOUNDARY" : c.content_type);
    auto got = readFormImage(*req.request, log.logger(), "u1", limit, kTexts);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().status, 400) << c.name;
    EXPECT_EQ(got.error().text.en, c.answer) << c.name;
    EXPECT_NE(log.Text().find(c.log), std::string::npos) << c.name << ": " << log.Text();
    if (!c.reads_body) {
      EXPECT_EQ(req.source.read(), 0u) << c.name;
    }
  }
}

// Success must be silent: the log stays empty. The name comes back exactly as sent, path and
// capitals included, while the type follows the bytes and not the extension.
TEST(ReadFormImage, YieldsNameAsSentSniffedTypeAndBytes) {
  const struct {
    std::string filename;
    std::string content;
    std::string_view mime;
  } cases[] = {
      {"IMAGE.JPG", kJpeg, "image/jpeg"},
      {"dir/photo.jpg", kPng, "image/png"},  // a PNG named .jpg passes both tests
      {"cover.WebP", std::string("RIFF\x10\0\0\0WEBPVP8 xx", 18), "image/webp"},
  };
  for (const auto& c : cases) {
    CapturedLog log;
    // Another field first, and a second "file" after: the first "file" counts.
    const std::string body = Multipart(
        {{"note", "", "hello"}, {"file", c.filename, c.content}, {"file", "b.png", kPng}});
    TestRequest req(body, std::to_string(body.size()));
    auto got = readFormImage(*req.request, log.logger(), "u1", 4096, kTexts);
    // The streamed message is evaluated only when the assertion fails, which is what makes reading
    // got.error() valid here.
    ASSERT_TRUE(got) << c.filename << " answered " << got.error().text.en;
    EXPECT_EQ(got->file_name, c.filename);
    EXPECT_EQ(got->mime_type, c.mime);
    EXPECT_EQ(got->data, c.content);
    EXPECT_EQ(log.Text(), "");
  }
}

// With a limit of 0 no length can pass: a positive one is over the limit, and 0 or less is refused
// by itself.
TEST(ReadFormImage, ZeroLimitRefusesEveryUpload) {
  CapturedLog log;
  const std::string body = Multipart({{"file", "a.png", kPng}});
  TestRequest req(body, std::to_string(body.size()));
  auto got = readFormImage(*req.request, log.logger(), "u1", 0, kTexts);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text.ru, "размер");
}

TEST(BannerIntake, RefusalsAndBoundedReading) {
  const int64_t max = 1000;
  // 17 + 100 = 117 bytes, well under the maximum of 1000, so this file never causes the refusal.
  const std::string fine = std::string(kPng) + std::string(100, 'p');
  const struct {
    const char* name;
    std::string body;
    // False sends no Content-Length, which leaves the bound on the bytes actually read as the only
    // stop.
    bool declare_length;
    bool endless;
    std::string content_type;
    std::string_view answer;
    std::string log;
    size_t max_read;  // bytes of the body the intake may read
  } cases[] = {
      {"not multipart", "x=1", true, false, "text/plain", "Invalid data",
       "wrong form: http: request Content-Type isn't multipart/form-data", 0},
      {"vertical file missing", Multipart({{"horizontal", "h.png", fine}}), true, false, "",
       "Invalid data", "Empty files by user ID: u1 ", 100000},
      {"horizontal one byte over", Multipart({{"horizontal", "h.png", std::string(1001, 'p')}}),
       true, false, "", "max file size 4MB", "error: incorrect file size", 100000},
      {"declared length past the bound", std::string(3000000, 'x'), true, false, "", "Invalid data",
       "wrong form: multipart: message too large", 0},
      {"chunked body past the bound",
       "--BOUNDARY\r\nContent-Disposition: form-data; "
       "name=\"horizontal\"; filename=\"h.png\"\r\n\r\n",
       false, true, "", "Invalid data", "wrong form: multipart: message too large",
       static_cast<size_t>(BannerFormBound(max)) + 8192},
  };
  for (const auto& c : cases) {
    CapturedLog log;
    TestRequest req(
        c.body, c.declare_length ? std::optional(std::to_string(c.body.size())) : std::nullopt,
        c.content_type.empty() ? "multipart/form-data; boundary=BOUNDARY" : c.content_type,
        c.endless);
    BannerForm form = BannerForm::Read(*req.request, max);
    auto got = getFileDataFromForm(form, log.logger(), "u1", "horizontal");
    // Asked for only when the horizontal file was accepted, so one loop serves both the case that
    // fails on the second file and those that fail on the first or on the form.
    if (got) got = getFileDataFromForm(form, log.logger(), "u1", "vertical");
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().text.en, c.answer) << c.name;
    EXPECT_NE(log.Text().find(c.log), std::string::npos) << c.name << ": " << log.Text();
    // For the endless body the allowance is 67536 + 8192 = 75728 bytes: the form's bound plus two
    // pieces of 4096 that may already have been fetched. A length of 3000000 declared up front
    // must be refused with nothing read.
    EXPECT_LE(req.source.read(), c.max_read) << c.name;
  }
}

TEST(BannerIntake, YieldsBothFilesWithExtensionAsSent) {
  CapturedLog log;
  const std::string body = Multipart({{"object_type", "", "record"},
                                      {"horizontal", "Wide.PNG", kPng},
                                      {"vertical", "tall", "plain text"}});
  TestRequest req(body, std::to_string(body.size()), "multipart/form-data; boundary=BOUNDARY",
                  false, "/upload?user_id=q&object_type=ignored");
  BannerForm form = BannerForm::Read(*req.request, 1000);
  EXPECT_EQ(form.Value("object_type"), "record");  // the body's value comes first
  EXPECT_EQ(form.Value("user_id"), "q");           // then the query's
  EXPECT_EQ(form.Value("object_id"), "");

  auto h = getFileDataFromForm(form, log.logger(), "u1", "horizontal");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->FileHeader.Filename, "Wide.PNG");
  // The size is recorded from the part itself and must agree with the bytes that were moved out.
  EXPECT_EQ(h->FileHeader.Size, static_cast<int64_t>(kPng.size()));
  EXPECT_EQ(h->Ext, ".PNG");
  EXPECT_EQ(h->MimeType, "image/png");
  EXPECT_EQ(h->Data, kPng);
  // The first call emptied only the horizontal part, so the same form still yields the vertical
  // one without reading the request again.
  auto v = getFileDataFromForm(form, log.logger(), "u1", "vertical");
  ASSERT_TRUE(v);
  // "tall" has no dot, which gives an empty extension and not a refusal: this intake passes on
  // what it finds.
  EXPECT_EQ(v->Ext, "");
  EXPECT_NE(v->MimeType.substr(0, 6), "image/");  // not tested here: the pipeline refuses it
  EXPECT_EQ(log.Text(), "");
}

}  // namespace
}  // namespace vexa::uploader
