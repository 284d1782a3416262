// The image routes in-process (vexa/testing/in_process.h): requests built
// here, served through the router, the token middleware and the route
// handler, with gMock doubles of the image pipeline and the catalogue behind
// them. The checks of the path and form values and the image intake with
// each route's texts, and how the pipeline's failures are answered; strict
// doubles make sure that a refused request reaches neither the pipeline nor
// the catalogue. The routes against the real store, image library and
// stand-in are in images_test.cc.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/json.hpp>

#include "internal/api/delivery/http/vexa/testing/in_process.h"
#include "internal/api/domain/download_stuff/imaging/library.h"
#include "internal/api/domain/download_stuff/imaging/testing/fixtures.h"
#include "internal/api/domain/download_stuff/imaging/unusable_image.h"

namespace vexa::uploader {
namespace {

using ::testing::_;
using ::testing::Return;
using vexa::testing::Answer;
using vexa::testing::ErrorBody;
using vexa::testing::Fields;
using vexa::testing::FilePart;
using vexa::testing::InProcessService;
using vexa::testing::MultipartBody;

const std::string kChannel = "0c1d2e3f-4a5b-4c6d-8e7f-9a0b1c2d3e4f";
const std::string kRecord = "1a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d";
const std::string kPlaylist = "3c4d5e6f-7a8b-4c9d-8e0f-1a2b3c4d5e6f";
// Used as the ad-banner form's user and, in ChannelImageAnswerShapes, as the ID of the made logo.
// The tests dereference Uuid::Parse of all four constants without a check, so each must stay a
// well-formed UUID.
const std::string kOther = "8e7d6c5b-4a39-4281-9f0e-d1c2b3a49586";

// Takes the format last, where the fixture helper it calls takes it first. The format settles the
// bytes alone; tests choose the file name separately, which is how GIF bytes can be sent under the
// name picture.png.
std::string MakeImage(uint64_t w, uint64_t h, const char* format) {
  return imaging::testing::MakeImage(format, w, h, "gradient:red-blue", 90);
}

// The service is not static, so expectations set on its doubles cannot leak from one test into the
// next.
class ImageRoutesTest : public ::testing::Test {
 protected:
  // Runs once before the first test, so the image library is up before a test body calls
  // MakeImage.
  static void SetUpTestSuite() { imaging::Genesis(); }

  // The sizes of the service suite: the texts say 4MB and 5MB whatever the
  // limits are.
  InProcessService s{
      {.max_logo_size = 1048576, .max_banner_size = 2097152, .max_preview_size = 3145728}};

  // Takes the header fields by value because it appends the Content-Type to them; the caller's
  // list stays as it was and can be used for the next request.
  Answer PostFiles(const std::string& target, const std::vector<FilePart>& files,
                   const Fields& values = {}, Fields fields = {}) {
    // The same text goes into the header and into the body's framing. If the two differed, the
    // form reader would find no part and the tests would see a bad-form answer instead of the one
    // they look for.
    const std::string boundary = "image-test-boundary";
    fields.emplace_back("Content-Type", "multipart/form-data; boundary=" + boundary);
    return s.Do("POST", target, fields, MultipartBody(boundary, values, files));
  }
};

// A good PNG goes with each bad path, so the intake has nothing to refuse and the 400 can come
// from the path check alone.
TEST_F(ImageRoutesTest, PathAndFormValuesAreCheckedFirst) {
  const std::string png = MakeImage(64, 64, "PNG");
  const std::string c = kChannel;
  // Among the rows, "dec0de00" is valid hex but too short for a UUID, and "Logo" shows that the
  // image type is compared with its case. The row with both a bad channel and a bad type expects
  // the channel's text, which pins the order of the two checks.
  struct Case {
    const char* method;
    std::string target;
    const char* en;
    const char* ru;
  } cases[] = {
      {"POST", "/v2/channels/not-a-uuid/upload-logo", "error getting channelID",
       "ошибка при получении channelID"},
      {"POST", "/v2/channels/not-a-uuid/upload-banner", "error getting channelID",
       "ошибка при получении channelID"},
      {"POST", "/v2/records/dec0de00/upload-preview", "error getting recordID",
       "ошибка при получении recordID"},
      {"POST", "/v2/playlists/x/upload-preview", "error getting playlistID",
       "ошибка при получении playlistID"},
      // The channel is looked at before the image type.
      {"POST", "/v2/channels/not-a-uuid/avatar", "Incorrect channel_id", "Некорректный channel_id"},
      {"POST", "/v2/channels/" + c + "/avatar", "Incorrect image_type", "Некорректный image_type"},
      {"DELETE", "/v2/channels/not-a-uuid/logo", "Incorrect channel_id", "Некорректный channel_id"},
      {"DELETE", "/v2/channels/" + c + "/Logo", "Incorrect image_type", "Некорректный image_type"},
  };
  for (const auto& k : cases) {
    // Eight rows in three languages make 24 requests. The empty string stands for a request with
    // no Accept-Language field at all, not for one with an empty value.
    for (const char* lang : {"en-EN", "en-US", ""}) {
      SCOPED_TRACE(std::string(k.method) + " " + k.target + " " + lang);
      Fields fields;
      if (*lang) fields.emplace_back("Accept-Language", lang);
      auto r = std::string(k.method) == "POST"
                   ? PostFiles(k.target, {{"file", "a.png", png}}, {}, fields)
                   : s.Do(k.method, k.target, fields);
      EXPECT_EQ(r.status, 400);
      // The language test is an exact match, so "en-US" expects the Russian text just as a missing
      // field does.
      EXPECT_EQ(r.body, ErrorBody(400, std::string(lang) == "en-EN" ? k.en : k.ru));
    }
  }
}

// Crosses six routes with six bodies, 36 requests, so that each route is checked for each of the
// three intake texts.
TEST_F(ImageRoutesTest, IntakeRefusalsUseEachRoutesTexts) {
  const std::string gif = MakeImage(32, 32, "GIF");
  const std::string png = MakeImage(32, 32, "PNG");
  const std::string c = kChannel;
  // The texts of the named routes and of the route with the type in the path.
  struct Texts {
    const char* bad_file;
    const char* extension;
    const char* type;
  };
  // The two sets differ in capitals and spelling ("extention" against "extension"). Bodies are
  // compared whole, so these strings must match the handlers' texts letter for letter.
  const Texts named = {"incorrect file, try another", "file bad extention", "file bad mime type"};
  const Texts typed = {"Incorrect file, try another", "File bad extension", "File bad type"};
  struct Route {
    std::string target;
    const Texts* texts;
  } routes[] = {
      {"/v2/channels/" + c + "/upload-logo", &named},
      {"/v2/channels/" + c + "/upload-banner", &named},
      {"/v2/channels/" + c + "/logo", &typed},
      {"/v2/channels/" + c + "/banner", &typed},
      {"/v2/records/" + kRecord + "/upload-preview", &named},
      {"/v2/playlists/" + kPlaylist + "/upload-preview", &named},
  };
  // The rows follow the intake's order of checks. The GIF named .gif stops at the extension, while
  // the same bytes named .png pass it and stop at the sniffed type. "notes.JPG" also gets as far
  // as the type, since the extension is compared in lower case. In "dir.png/picture" the dot lies
  // before the slash and gives no extension.
  struct Body {
    const char* what;
    FilePart file;
    // A pointer to a member of Texts: the row says which kind of text it expects, and the route
    // supplies the wording.
    const char* Texts::*text;
  } bodies[] = {
      {"file in another field", {"image", "a.png", png}, &Texts::bad_file},
      {"GIF named .gif", {"file", "picture.gif", gif}, &Texts::extension},
      {"GIF named .png", {"file", "picture.png", gif}, &Texts::type},
      {"text named .JPG", {"file", "notes.JPG", "just some words\n"}, &Texts::type},
      {"zero bytes named .png", {"file", "empty.png", ""}, &Texts::type},
      {"name without extension", {"file", "dir.png/picture", png}, &Texts::extension},
  };
  for (const auto& route : routes) {
    for (const auto& b : bodies) {
      SCOPED_TRACE(route.target + ": " + b.what);
      auto r = PostFiles(route.target, {b.file}, {}, {{"Accept-Language", "en-EN"}});
      // Joins the two tables. For "GIF named .png" on /logo, route.texts is &typed and b.text is
      // &Texts::type, so the expected message is "File bad type"; on /upload-logo the same body
      // gives "file bad mime type".
      EXPECT_EQ(r.body, ErrorBody(400, route.texts->*b.text));
    }
  }
  // Russian for any language but exactly "en-EN".
  for (const char* lang : {"en-US", "EN-EN", ""}) {
    Fields fields;
    if (*lang) fields.emplace_back("Accept-Language", lang);
    // One route and one body are enough here, as just the language varies; "EN-EN" shows that the
    // comparison heeds case.
    auto r = PostFiles(routes[0].target, {{"file", "picture.gif", gif}}, {}, fields);
    EXPECT_EQ(r.body, ErrorBody(400, "неверное расширение файла")) << lang;
  }
}

// Each row spoils one thing in an otherwise good form, so the answer can be traced to that one
// value or file.
TEST_F(ImageRoutesTest, AdBannerFormRefusals) {
  const std::string png = MakeImage(64, 32, "PNG");
  // Not an image, which does not matter: the size is refused before the bytes are looked at. The
  // body bound allows two files of 1048576 bytes and more, so this file and the small PNG are read
  // in full and the refusal comes from the file's own size.
  const std::string big(1048577, 'x');  // one byte over max_logo_size
  const Fields good = {{"object_type", "channel"}, {"object_id", kChannel}, {"user_id", kOther}};
  // Returns a copy of the good values with one replaced, leaving `good` as it was for the other
  // rows. A name that is not in `good` would change nothing, and the row would then send a valid
  // form.
  auto with = [&](const char* name, const char* value) {
    Fields f = good;
    for (auto& [k, v] : f) {
      if (k == name) v = value;
    }
    return f;
  };
  // The bad object ID and the bad user ID share one answer, "Incorrect channel_id", so the rows
  // are told apart by the trace and not by the text.
  struct Case {
    const char* what;
    Fields values;
    std::vector<FilePart> files;
    const char* en;
    const char* ru;
  } cases[] = {
      {"object type in capitals",
       with("object_type", "Channel"),
       {{"horizontal", "h.png", png}, {"vertical", "v.png", png}},
       "Invalid data",
       "Некорректные данные"},
      {"object ID not a UUID",
       with("object_id", "42"),
       {{"horizontal", "h.png", png}, {"vertical", "v.png", png}},
       "Incorrect channel_id",
       "Некорректный channel_id"},
      {"user ID not a UUID",
       with("user_id", ""),
       {{"horizontal", "h.png", png}, {"vertical", "v.png", png}},
       "Incorrect channel_id",
       "Некорректный channel_id"},
      {"no vertical file",
       good,
       {{"horizontal", "h.png", png}},
       "Invalid data",
       "Некорректные данные"},
      {"horizontal one byte too large",
       good,
       {{"horizontal", "h.png", big}, {"vertical", "v.png", png}},
       "max file size 4MB",
       "размер файл не должен превышать 4MB"},
  };
  for (const auto& c : cases) {
    for (bool english : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (english ? " en" : " ru"));
      Fields fields;
      if (english) fields.emplace_back("Accept-Language", "en-EN");
      // This route has no ID in its path; the object it concerns is named by the form values.
      auto r = PostFiles("/v1/admin/banners", c.files, c.values, fields);
      EXPECT_EQ(r.status, 400);
      EXPECT_EQ(r.body, ErrorBody(400, english ? c.en : c.ru));
    }
  }
}

// How each route answers the pipeline's failures, told apart by
// ErrUnusableImage and by their texts.
TEST_F(ImageRoutesTest, PipelineFailuresAreClassified) {
  const std::string png = MakeImage(64, 32, "PNG");
  auto& ds = s.download_stuff();
  // Each route is a pair of closures, one to arm the double and one to send, because the failure
  // must be in place before the request goes out.
  struct Route {
    const char* what;
    std::function<Answer()> send;
    // Makes the route's pipeline call fail with `e`.
    std::function<void(const pkg::Error& e)> fail;
    const char* not_found;  // the route's 404 text
    bool file_errors;       // the route takes a file: its unusable image is the client's fault
  };
  const Fields banner_form = {
      {"object_type", "record"}, {"object_id", kRecord}, {"user_id", kOther}};
  // Sends `name` (the PNG) to the channel's image route `route`, in English.
  auto upload = [&](const char* route, const char* name) -> std::function<Answer()> {
    // `route` and `name` are captured by copy, since they are parameters of `upload` and are gone
    // when the closure runs. The PNG is captured by reference and lives until the test ends.
    return [&, route, name] {
      return PostFiles("/v2/channels/" + kChannel + route, {{"file", name, png}}, {},
                       {{"Accept-Language", "en-EN"}});
    };
  };
  const std::vector<Route> routes = {
      {"upload-logo", upload("/upload-logo", "a.png"),
       [&](const pkg::Error& e) {
         // Pins each argument after the first: channel from the path, user from the token, file
         // name as sent, sniffed type and the very bytes uploaded. The later routes leave some of
         // these open with wildcards.
         EXPECT_CALL(
             ds, CreateLogo(_, *pkg::Uuid::Parse(kChannel),
                            *pkg::Uuid::Parse(InProcessService::kUser), "a.png", "image/png", png))
             .WillOnce(Return(pkg::Fail(e)));
       },
       "Not Found", true},
      {"upload-banner", upload("/upload-banner", "b.png"),
       [&](const pkg::Error& e) {
         EXPECT_CALL(ds, CreateBanner(_, _, _, "b.png", "image/png", _))
             .WillOnce(Return(pkg::Fail(e)));
       },
       "Not Found", true},
      {"typed logo", upload("/logo", "a.png"),
       [&](const pkg::Error& e) {
         EXPECT_CALL(ds, CreateLogo(_, _, _, "a.png", "image/png", _))
             .WillOnce(Return(pkg::Fail(e)));
       },
       "Channel not found", true},
      {"typed banner", upload("/banner", "a.png"),
       [&](const pkg::Error& e) {
         EXPECT_CALL(ds, CreateBanner(_, _, _, "a.png", "image/png", _))
             .WillOnce(Return(pkg::Fail(e)));
       },
       "Channel not found", true},
      {"delete banner",
       [&] {
         return s.Do("DELETE", "/v2/channels/" + kChannel + "/banner",
                     {{"Accept-Language", "en-EN"}});
       },
       [&](const pkg::Error& e) {
         // The image type reaches the pipeline as the text taken from the path.
         EXPECT_CALL(ds, DeleteChannelImage(_, *pkg::Uuid::Parse(kChannel), _, "banner"))
             .WillOnce(Return(pkg::Fail(e)));
       },
       "Channel not found", false},
      {"record preview",
       [&] {
         return PostFiles("/v2/records/" + kRecord + "/upload-preview", {{"file", "p.png", png}},
                          {}, {{"Accept-Language", "en-EN"}});
       },
       [&](const pkg::Error& e) {
         EXPECT_CALL(ds, CreatePreview(_, *pkg::Uuid::Parse(kRecord), _, "p.png", "image/png", _))
             .WillOnce(Return(pkg::Fail(e)));
       },
       "Not Found", true},
      {"playlist preview",
       [&] {
         return PostFiles("/v2/playlists/" + kPlaylist + "/upload-preview",
                          {{"file", "p.png", png}}, {}, {{"Accept-Language", "en-EN"}});
       },
       [&](const pkg::Error& e) {
         EXPECT_CALL(
             ds, CreatePlaylistPreview(_, *pkg::Uuid::Parse(kPlaylist), _, "p.png", "image/png", _))
             .WillOnce(Return(pkg::Fail(e)));
       },
       "Not Found", true},
      {"ad banner",
       [&] {
         return PostFiles("/v1/admin/banners",
                          {{"horizontal", "h.png", png}, {"vertical", "v.png", png}}, banner_form,
                          {{"Accept-Language", "en-EN"}});
       },
       [&](const pkg::Error& e) {
         // The caller's ID comes before the user ID of the form. Both are UUIDs, so exchanging
         // them would still compile; the two different constants make such a swap fail here.
         EXPECT_CALL(ds, CreateAdBanner(_, "record", *pkg::Uuid::Parse(kRecord),
                                        *pkg::Uuid::Parse(InProcessService::kUser),
                                        *pkg::Uuid::Parse(kOther), _, _))
             .WillOnce(Return(pkg::Fail(e)));
       },
       "Channel not found", true},
  };
  struct Failure {
    const char* what;
    pkg::Error error;
    int status;
    const char* en;   // null: the route's not-found text
    bool file_error;  // answered as the client's file only on routes that take one
  };
  // "unusable image" is built by its own constructor function, whereas "resize" is a plain error
  // known by its text alone; both must end in the same 400. Rewording the pipeline's resize error
  // would therefore change the answer.
  const Failure failures[] = {
      {"permission", pkg::Error("rpc error: code = PermissionDenied desc = permission denied"), 403,
       "Forbidden", false},
      {"not found", pkg::Error("rpc error: code = NotFound desc = channel not found"), 404, nullptr,
       false},
      {"unusable image", imaging::UnusableImageError("decode: no image"), 400,
       "Incorrect file, try another one", true},
      {"resize", pkg::Error("resize: 0 x 0"), 400, "Incorrect file, try another one", true},
      {"anything else", pkg::Error("rpc error: code = Unavailable desc = down"), 500,
       "Internal Server Error", false},
  };
  for (const auto& route : routes) {
    for (const auto& f : failures) {
      SCOPED_TRACE(std::string(route.what) + ": " + f.what);
      // Arms exactly one call. Eight routes with five failures give 40 rounds, each with a fresh
      // expectation.
      route.fail(f.error);
      auto r = route.send();
      // The deletion takes no file, so an image error cannot be the client's doing there: "resize"
      // gives 400 on upload-logo but 500 on "delete banner".
      if (f.file_error && !route.file_errors) {
        EXPECT_EQ(r.status, 500);
        EXPECT_EQ(r.body, ErrorBody(500, "Internal Server Error"));
      } else {
        EXPECT_EQ(r.status, f.status);
        // A null text falls back to the route's own, so "not found" reads "Not Found" on
        // upload-logo and "Channel not found" on the typed logo route.
        EXPECT_EQ(r.body, ErrorBody(f.status, f.en ? f.en : route.not_found));
      }
      ::testing::Mock::VerifyAndClearExpectations(&ds);
    }
  }
}

// The answers of the channel image routes to one made logo: the named route
// answers the record whose data holds the response form, the route with the
// type in the path answers flat (ID, blur hash and aspect ratio, one URL per
// derivative); both report the change with the image data they answered.
TEST_F(ImageRoutesTest, ChannelImageAnswerShapes) {
  const std::string png = MakeImage(64, 32, "PNG");
  const pkg::Uuid logo_id = *pkg::Uuid::Parse(kOther);
  // One logo described twice by hand: as a structure in Image, and as JSON text in LogoData. The
  // two must agree when edited, since each route's expected answer is checked against these
  // values.
  domain::CreatedLogo made;
  made.Image.BlurHash = "LEHV6nWB2yk8pyo0adR*.7kCMdnj";
  made.Image.Metadata = {"image/webp", 1234, 1.75};
  // Only 32 and 128 are filled in. Size64 stays unset and must not show up in the typed answer,
  // not even as an empty member.
  made.Image.Derivatives.Size32 = models::DerivativeData{"", "https://cdn/32", 11};
  made.Image.Derivatives.Size128 = models::DerivativeData{"", "https://cdn/128", 33};
  made.Logo.ID = logo_id;
  made.Logo.LogoData =
      "{\"blur_hash\":\"LEHV6nWB2yk8pyo0adR*.7kCMdnj\",\"metadata\":{\"mime_type\":\"image/webp\","
      "\"size\":1234,\"aspect_ratio\":1.75},\"derivatives\":{\"32\":{\"url\":\"https://cdn/32\","
      "\"size\":11},\"128\":{\"url\":\"https://cdn/128\",\"size\":33}}}";
  // EXPECT does not stop the test, so bad JSON is reported with its text and the value returned is
  // null.
  auto json = [](const std::string& text) {
    boost::system::error_code ec;
    auto v = boost::json::parse(text, ec);
    EXPECT_FALSE(ec) << text;
    return v;
  };
  // Keeps the members' order, so comparing the result with a vector checks the order as well as
  // the names.
  auto keys = [](const boost::json::value& v) {
    std::vector<std::string> out;
    if (v.is_object()) {
      for (const auto& kv : v.as_object()) out.emplace_back(kv.key());
    }
    return out;
  };
  const auto channel = *pkg::Uuid::Parse(kChannel);
  const auto user = *pkg::Uuid::Parse(InProcessService::kUser);
  for (const bool typed : {false, true}) {
    SCOPED_TRACE(typed ? "typed" : "named");
    EXPECT_CALL(s.download_stuff(), CreateLogo(_, channel, user, "a.png", "image/png", png))
        .WillOnce(Return(made));
    // Filled by the audit double during the request. The text is copied there because the double
    // gets only a view of it.
    std::string payload;
    EXPECT_CALL(s.audit(), SendAuditMessage(_, "vido_channel_edited", _, _, InProcessService::kUser,
                                            "192.0.2.1"))
        .WillOnce([&](auto&&, auto, std::string_view p, auto&&, auto, auto) {
          payload = std::string(p);
          return pkg::Ok();
        });
    auto r = PostFiles("/v2/channels/" + kChannel + (typed ? "/logo" : "/upload-logo"),
                       {{"file", "a.png", png}});
    // Stops here on a refusal, as the lookups below would throw on an error body.
    ASSERT_EQ(r.status, 201) << r.body;
    const auto answer = json(r.body);
    EXPECT_EQ(answer.at("id").as_string(), kOther);
    const auto audit = json(payload);
    EXPECT_EQ(keys(audit), (std::vector<std::string>{"body", "channel_id", "url"}));
    EXPECT_EQ(audit.at("channel_id").as_string(), kChannel);
    EXPECT_EQ(audit.at("url").as_string(), "channel/" + kChannel);
    const auto& image_data = audit.at("body").at("image_data");
    if (!typed) {
      EXPECT_EQ(keys(answer), (std::vector<std::string>{"id", "logo_data"}));
      EXPECT_EQ(answer.at("logo_data"), json(made.Logo.LogoData));
      // The audit message must carry the same image data as the answer, in whichever of the two
      // shapes the route uses.
      EXPECT_EQ(image_data, answer.at("logo_data"));
    } else {
      EXPECT_EQ(keys(answer), (std::vector<std::string>{"id", "metadata", "derivatives"}));
      EXPECT_EQ(answer.at("metadata"), json("{\"blur_hash\":\"LEHV6nWB2yk8pyo0adR*.7kCMdnj\","
                                            "\"aspect_ratio\":1.75}"));
      EXPECT_EQ(
          answer.at("derivatives"),
          json("{\"32\":{\"url\":\"https://cdn/32\"},\"128\":{\"url\":\"https://cdn/128\"}}"));
      EXPECT_EQ(image_data, answer);
    }
    ::testing::Mock::VerifyAndClearExpectations(&s.download_stuff());
    ::testing::Mock::VerifyAndClearExpectations(&s.audit());
  }
}

}  // namespace
}  // namespace vexa::uploader
