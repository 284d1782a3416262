// The image routes of the built service (channel logos and banners,
// previews, ad banners), against the real S3 server of scripts/test and the
// platform stand-in: answers, stored objects, catalogue records and audit
// messages.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "devtools/platform-standin/testing/fixture.h"
#include "internal/api/delivery/http/vexa/testing/request_bodies.h"
#include "internal/api/delivery/http/vexa/testing/service_suite.h"
#include "internal/api/domain/download_stuff/imaging/library.h"
#include "internal/api/domain/download_stuff/imaging/testing/fixtures.h"
#include "pkg/api/http/testing/test_client.h"
#include "pkg/core/uuid.h"
#include "test/support/s3_store.h"

namespace vexa::uploader {
namespace {

using pkg::api::httpserver::testing::Reply;
using pkg::api::httpserver::testing::TestClient;
using standin::testing::Ids;
using testsupport::StoreDelete;
using testsupport::StoreGet;
using testsupport::StoreList;
using vexa::testing::ErrorBody;
using vexa::testing::Fields;
using vexa::testing::FilePart;
using vexa::testing::MultipartBody;

// Test images: a fractal pattern for JPEG, so that encoders have something
// to do; a gradient for the other formats, which keeps them small.
std::string MakeImage(uint64_t w, uint64_t h, const char* format) {
  // Wrapped in a string_view because comparing the bare pointer with a literal would compare
  // addresses and not the text.
  const bool jpeg = std::string_view(format) == "JPEG";
  return imaging::testing::MakeImage(format, w, h, jpeg ? "plasma:fractal" : "gradient:red-blue",
                                     90);
}
using imaging::testing::PngBomb;

// ---- Requests ---------------------------------------------------------------

boost::json::value Json(const std::string& body) {
  // Gives null for text that is not JSON instead of throwing, so callers reading the service's log
  // can skip plain lines by testing is_object.
  boost::system::error_code ec;
  auto v = boost::json::parse(body, ec);
  return ec ? boost::json::value() : v;
}

// The text of a JSON string ("" for anything else).
std::string Text(const boost::json::value& v) {
  return v.is_string() ? std::string(v.as_string()) : std::string();
}

// Names of the members of a JSON object, in order.
std::vector<std::string> Keys(const boost::json::value& v) {
  // Member order is kept, so tests that compare this with a vector also fix the order in which
  // answers are written.
  std::vector<std::string> out;
  if (!v.is_object()) return out;
  for (const auto& kv : v.as_object()) out.emplace_back(kv.key());
  return out;
}

// One service for the whole suite (service_suite.h).
class ImagesTest : public vexa::testing::ServiceSuite<ImagesTest> {
 protected:
  // Starts the service once for all tests. Without its peers nothing is started, and SetUp has to
  // leave early for the same reason.
  static void SetUpTestSuite() {
    if (!vexa::testing::PeersAvailable()) return;
    // curl wants its global set-up done before other use of it in the process, so it comes ahead
    // of everything the tests do.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    // For this process, which makes the test images and decodes the stored derivatives; the
    // service under test is a program of its own.
    imaging::Genesis();
    // Limits the size texts do not name (the texts say 4MB and 5MB).
    StartService(UPLOAD_SERVICE_BIN, {},
                 {{"APPLICATION_DOWNLOAD_STUFF_MAX_LOGO_SIZE", "1048576"},
                  {"APPLICATION_DOWNLOAD_STUFF_MAX_BANNER_SIZE", "2097152"},
                  {"APPLICATION_DOWNLOAD_STUFF_MAX_PREVIEW_SIZE", "3145728"}});
  }
  static void TearDownTestSuite() { StopService("IMAGES_TEST_LOG"); }
  void SetUp() override {
    ServiceSuite::SetUp();
    if (IsSkipped()) return;
    standin().standin().Reset();
  }

  // Waits up to `limit` for the request log's "finished call" line of the
  // request that carried `request_id`; false when none came.
  static bool WaitFinished(const std::string& request_id, std::chrono::milliseconds limit) {
    // A steady clock, so a change of the machine's time cannot cut the wait short or stretch it.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The log is searched once before the deadline is tested, so even a limit of zero finds a line
    // that is already there.
    do {
      for (const auto& line : service().StderrLines()) {
        auto v = Json(line);
        if (!v.is_object()) continue;
        const auto& o = v.as_object();
        const auto* msg = o.if_contains("msg");
        const auto* id = o.if_contains("X-Request-Id");
        // Both the message and the request ID must match, since the log holds lines of other
        // requests and other lines of this one.
        if (msg && id && Text(*msg) == "finished call" && Text(*id) == request_id) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
  }

  // Sends one request on a fresh connection (the service may close a
  // connection after refusing a body it does not read).
  std::optional<Reply> Send(const std::string& method, const std::string& target,
                            const std::string& body, Fields fields,
                            const std::string& token = Ids::kToken) {
    // Added to whatever fields the caller gave; `fields` is taken by value, so the caller's list
    // is not changed.
    fields.emplace_back("Authorization", "Bearer " + token);
    auto client = TestClient::Connect(port(), false, std::chrono::seconds(60));
    auto r = client->Do(method, target, fields, body);
    // Records the failure but returns the empty reply, so callers must still test it with
    // ASSERT_TRUE before they dereference it.
    if (!r) ADD_FAILURE() << method << " " << target << ": " << client->error();
    return r;
  }
  std::optional<Reply> PostFiles(const std::string& target, const std::vector<FilePart>& files,
                                 Fields values = {}, Fields fields = {},
                                 const std::string& token = Ids::kToken) {
    const std::string boundary = "image-test-boundary";
    // Must name the boundary that MultipartBody uses below, or the service would find no parts in
    // the body.
    fields.emplace_back("Content-Type", "multipart/form-data; boundary=" + boundary);
    return Send("POST", target, MultipartBody(boundary, values, files), std::move(fields), token);
  }

  std::vector<platform_standin::AuditEntry> Audits() {
    // The dump is a local value, so the entries are copied out before it goes away.
    auto dump = standin().standin().Dump();
    return {dump.audit().begin(), dump.audit().end()};
  }
  // Collects the messages of log lines at level "error". The service is shared by the suite and
  // nothing here tells one test's lines from another's, so look for a particular message and not
  // for a count.
  std::vector<std::string> ServiceErrors() {
    std::vector<std::string> out;
    for (const auto& line : service().StderrLines()) {
      auto v = Json(line);
      if (v.is_object() && v.as_object().contains("level") && v.at("level") == "error") {
        out.emplace_back(v.at("msg").as_string());
      }
    }
    return out;
  }
};

// ---- One successful upload per route ---------------------------------------

// Derivative key -> expected pixel size of the decoded WebP.
using Sizes = std::map<std::string, imaging::testing::Size>;

// Checks an image description in stored or response form: member order, the
// derivatives and their sizes against the objects in the bucket.
void CheckImageData(const boost::json::value& v, bool stored, const std::string& folder,
                    const Sizes& sizes, const std::map<std::string, int64_t>& objects,
                    const std::string& url_prefix, double aspect_ratio) {
  // An ASSERT in this helper ends the helper alone and not the calling test, which goes on with
  // its next check.
  ASSERT_TRUE(v.is_object()) << v;
  // The stored form adds the object's path and the store's ID; the response form leaves both out,
  // so a storage path that slips into an answer fails here.
  EXPECT_EQ(Keys(v), stored ? (std::vector<std::string>{"blur_hash", "file_path", "s3_id",
                                                        "metadata", "derivatives"})
                            : (std::vector<std::string>{"blur_hash", "metadata", "derivatives"}));
  // A blur hash of n components has 4 + 2n characters, so 28 stands for 12 components.
  EXPECT_EQ(v.at("blur_hash").as_string().size(), 28u);
  const auto& meta = v.at("metadata");
  EXPECT_EQ(Keys(meta), (std::vector<std::string>{"mime_type", "size", "aspect_ratio"}));
  EXPECT_EQ(Text(meta.at("mime_type")), "image/webp");
  // Compared exactly, with no tolerance: the expected value is the same quotient of whole pixels,
  // such as 56 / 32 = 1.75, and has to survive being written to JSON and read back.
  EXPECT_EQ(meta.at("aspect_ratio").to_number<double>(), aspect_ratio);
  const std::string original = folder + "/original.webp";
  // Needed before objects.at below, which would throw for a missing key and hide the name of the
  // object that is absent.
  ASSERT_TRUE(objects.contains(original)) << original;
  // The byte count belongs to the converted original.webp in the bucket, not to the file that was
  // uploaded.
  EXPECT_EQ(meta.at("size").to_number<int64_t>(), objects.at(original));
  if (stored) {
    EXPECT_EQ(Text(v.at("file_path")), original);
    EXPECT_EQ(Text(v.at("s3_id")), "s3-test");
  }
  std::vector<std::string> keys;
  for (const auto& [k, s] : sizes) keys.push_back(k);
  // The map orders its keys as text, giving "128", "32", "64", while the derivatives are written
  // from small to large. Sorting by number gives "32", "64", "128".
  std::sort(keys.begin(), keys.end(), [](auto& a, auto& b) { return std::stoi(a) < std::stoi(b); });
  const auto& d = v.at("derivatives");
  EXPECT_EQ(Keys(d), keys);
  for (const auto& k : keys) {
    const auto& one = d.at(k);
    const std::string key = folder + "/" + k + ".webp";
    ASSERT_TRUE(objects.contains(key)) << key;
    if (stored) {
      EXPECT_EQ(Keys(one), (std::vector<std::string>{"file_path", "size"}));
      EXPECT_EQ(Text(one.at("file_path")), key);
    } else {
      EXPECT_EQ(Keys(one), (std::vector<std::string>{"url", "size"}));
      // The prefix is read only in the response form, which is why some callers pass an empty one
      // when they check stored data.
      EXPECT_EQ(Text(one.at("url")), url_prefix + k);
    }
    // Ties the recorded size to the object really in the bucket, so a size taken from another
    // derivative is noticed.
    EXPECT_EQ(one.at("size").to_number<int64_t>(), objects.at(key)) << key;
  }
}

// Decodes each stored derivative and compares its pixel size.
void CheckStoredSizes(const std::string& folder, const Sizes& sizes) {
  for (const auto& [k, want] : sizes) {
    // The fetch takes a path with a leading slash, whereas the keys listed by StoreList have none.
    auto data = StoreGet("/" + folder + "/" + k + ".webp");
    ASSERT_TRUE(data) << folder << "/" << k;
    // The file name ends in .webp whatever the content, so the format is read from the bytes
    // themselves.
    EXPECT_EQ(imaging::testing::ImageFormat(*data), "WEBP") << k;
    EXPECT_EQ(imaging::testing::ImageSize(*data), want) << k;
  }
}

TEST_F(ImagesTest, ChannelImagesAreConvertedStoredRecordedAndAudited) {
  const std::string png = MakeImage(1920, 1080, "PNG");
  const std::string jpeg = MakeImage(1920, 1080, "JPEG");
  // Each key is the height, and the width follows from 1920 x 1080 cut down to whole pixels: 32 *
  // 16 / 9 = 56.89 gives 56, 128 gives 227.56 and so 227, and 148 gives 263.11 and so 263.
  const Sizes logo = {{"32", {56, 32}}, {"64", {113, 64}}, {"128", {227, 128}}};
  const Sizes banner = {{"148", {263, 148}}, {"296", {526, 296}}};
  struct Case {
    const char* path;  // after /v2/channels/C/
    const char* filename;
    const std::string* content;
    const char* kind;  // logo or banner
    const Sizes* sizes;
    // Calculated from the rounded pixels and not from the source: 56 / 32 is 1.75, where 1920 /
    // 1080 would be about 1.78. The logo is measured on key 32 and the banner on 148.
    double aspect_ratio;  // of the measured derivative
    bool typed;           // the route with the image type in the path
  } cases[] = {
      {"upload-logo", "Logo.PNG", &png, "logo", &logo, 56.0 / 32, false},
      {"upload-banner", "banner.jpg", &jpeg, "banner", &banner, 263.0 / 148, false},
      {"logo", "logo.jpeg", &jpeg, "logo", &logo, 56.0 / 32, true},
      {"banner", "b.png", &png, "banner", &banner, 263.0 / 148, true},
  };
  const std::string channel = Ids::kChannel;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Needed for each case, because the checks below expect exactly one deletion and one audit
    // message.
    standin().standin().Reset();
    // Two forwarded addresses are sent so that the audit check can tell which one is taken as the
    // caller's: the first.
    auto r = PostFiles("/v2/channels/" + channel + "/" + c.path, {{"file", c.filename, *c.content}},
                       {}, {{"X-Forwarded-For", "10.0.0.1, 10.0.0.2"}, {"User-Agent", "img-test"}});
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 201) << r->body;
    const auto answer = Json(r->body);
    // The folder holds no image ID, so a later upload of the same kind to this channel writes to
    // the same keys. The third and fourth cases do so over the files of the first two.
    const std::string folder = "channels/" + channel + "/" + c.kind;
    const auto objects = StoreList(folder + "/");
    // The derivatives plus original.webp: four objects for a logo, three for a banner. An exact
    // count also reveals leftovers in the folder.
    EXPECT_EQ(objects.size(), c.sizes->size() + 1);
    CheckStoredSizes(folder, *c.sizes);

    // What the catalogue received: the stored form under the answer's ID.
    const bool is_logo = std::string(c.kind) == "logo";
    std::string recorded_id, recorded_data;
    if (is_logo) {
      // The catalogue gets the image data as JSON text, so it is parsed again before it is
      // checked.
      auto req = standin().LastRequest<api_video::CreateLogoRequest>("/api_video.Api/CreateLogo");
      recorded_id = req.id(), recorded_data = req.logo_data();
      EXPECT_EQ(req.channel_id(), channel);
      // Each upload also has the catalogue drop the channel's earlier logo, by one call of its
      // own.
      EXPECT_EQ(standin().Calls("/api_video.Api/DeleteLogoByChannelID").size(), 1u);
    } else {
      auto req =
          standin().LastRequest<api_video::CreateBannerRequest>("/api_video.Api/CreateBanner");
      recorded_id = req.id(), recorded_data = req.banner_data();
      EXPECT_EQ(req.channel_id(), channel);
      EXPECT_EQ(standin().Calls("/api_video.Api/DeleteBannerByChannelID").size(), 1u);
    }
    // The URL carries the recorded ID although the object's key does not, so a new upload gets new
    // URLs while its files keep their place.
    const std::string url_prefix =
        "https://cdn.test/v2/channels/" + channel + "/" + c.kind + "/" + recorded_id + "/";
    CheckImageData(Json(recorded_data), true, folder, *c.sizes, objects, url_prefix,
                   c.aspect_ratio);

    // The answer and the audit body.
    auto audits = Audits();
    ASSERT_EQ(audits.size(), 1u);
    const auto& m = audits[0].message();
    EXPECT_EQ(m.messagetype(), "vido_channel_edited");
    EXPECT_EQ(m.user().userid(), Ids::kAlice);
    EXPECT_EQ(m.user().userip(), "10.0.0.1");
    EXPECT_EQ(m.headers().at("user-agent"), "img-test");
    const auto payload = Json(m.payload());
    EXPECT_EQ(Keys(payload), (std::vector<std::string>{"body", "channel_id", "url"}));
    EXPECT_EQ(Text(payload.at("url")), "channel/" + channel);
    EXPECT_EQ(Text(payload.at("channel_id")), channel);
    const auto& image_data = payload.at("body").at("image_data");
    // The two kinds of route answer the same upload in different shapes, so from here on each
    // shape has its own checks.
    if (!c.typed) {
      const char* data_key = is_logo ? "logo_data" : "banner_data";
      EXPECT_EQ(Keys(answer), (std::vector<std::string>{"id", data_key}));
      EXPECT_EQ(Text(answer.at("id")), recorded_id);
      CheckImageData(answer.at(data_key), false, folder, *c.sizes, objects, url_prefix,
                     c.aspect_ratio);
      // The audit body repeats exactly what the caller was told, without the storage paths that
      // the catalogue's copy holds.
      EXPECT_EQ(image_data, answer.at(data_key));
    } else {
      // Flat answer: the ID, blur hash and aspect ratio, one URL per derivative.
      EXPECT_EQ(Keys(answer), (std::vector<std::string>{"id", "metadata", "derivatives"}));
      EXPECT_EQ(Text(answer.at("id")), recorded_id);
      EXPECT_EQ(Keys(answer.at("metadata")),
                (std::vector<std::string>{"blur_hash", "aspect_ratio"}));
      EXPECT_EQ(answer.at("metadata").at("aspect_ratio").to_number<double>(), c.aspect_ratio);
      boost::json::object want;
      // A URL and nothing more: a size that appeared beside it in the typed answer would make the
      // comparison fail.
      for (const auto& [k, s] : *c.sizes) want[k] = boost::json::object{{"url", url_prefix + k}};
      EXPECT_EQ(answer.at("derivatives"), want);
      EXPECT_EQ(image_data, answer);
    }
  }
}

TEST_F(ImagesTest, PreviewsAreStoredUnderTheirFoldersWithTheirURLs) {
  // 1280 x 720 is enlarged to 1080 rows, then made smaller step by step.
  const std::string jpeg = MakeImage(1280, 720, "JPEG");
  // All three sizes are exactly 16 to 9, so no width is rounded and the ratio is the same
  // whichever derivative it is measured on.
  const Sizes sizes = {{"360", {640, 360}}, {"720", {1280, 720}}, {"1080", {1920, 1080}}};
  const std::string record = Ids::kRecord, playlist = Ids::kPlaylist;

  auto r = PostFiles("/v2/records/" + record + "/upload-preview", {{"file", "p.jpg", jpeg}});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 201) << r->body;
  auto answer = Json(r->body);
  EXPECT_EQ(Keys(answer), (std::vector<std::string>{"id", "record_id", "source", "preview_data"}));
  EXPECT_EQ(Text(answer.at("record_id")), record);
  EXPECT_EQ(Text(answer.at("source")), "UPLOAD");
  std::string folder = "records/" + record + "/previews/uploaded";
  auto objects = StoreList(folder + "/");
  // Three derivatives and original.webp.
  EXPECT_EQ(objects.size(), 4u);
  CheckStoredSizes(folder, sizes);
  const std::string id = std::string(answer.at("id").as_string());
  // The preview's ID is part of the URL but not of the folder, so the two cannot be derived from
  // one another by a simple replacement.
  CheckImageData(answer.at("preview_data"), false, folder, sizes, objects,
                 "https://cdn.test/v2/records/" + record + "/previews/" + id + "/",
                 1.7777777777777777);
  auto preview =
      standin().LastRequest<api_video::CreatePreviewRequest>("/api_video.Api/CreatePreview");
  EXPECT_EQ(preview.preview().preview_id(), id);
  EXPECT_EQ(preview.preview().source(), "UPLOAD");
  // The same description as recorded: paths take the place of URLs, so the empty prefix is not
  // looked at.
  CheckImageData(Json(preview.preview().preview_data()), true, folder, sizes, objects, "",
                 1.7777777777777777);
  auto audits = Audits();
  ASSERT_EQ(audits.size(), 1u);
  EXPECT_EQ(audits[0].message().messagetype(), "vido_record_edited");
  auto payload = Json(audits[0].message().payload());
  EXPECT_EQ(Keys(payload), (std::vector<std::string>{"body", "record_id", "url"}));
  // For a record the audit URL is the bare record ID, with no "channel/" in front as in the
  // messages for channels and playlists.
  EXPECT_EQ(Text(payload.at("url")), record);
  EXPECT_EQ(payload.at("body").at("image_data"), answer.at("preview_data"));

  // The playlist's channel owner (Alice) uploads; its creator is Bob.
  standin().standin().Reset();
  r = PostFiles("/v2/playlists/" + playlist + "/upload-preview", {{"file", "p.jpg", jpeg}});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 201) << r->body;
  answer = Json(r->body);
  EXPECT_EQ(Keys(answer),
            (std::vector<std::string>{"id", "playlist_id", "source", "preview_data"}));
  // Unlike a record's folder, a playlist's has no "uploaded" level below "previews".
  folder = "playlists/" + playlist + "/previews";
  objects = StoreList(folder + "/");
  EXPECT_EQ(objects.size(), 4u);
  // The public path says "preview" where the storage folder says "previews"; the two spellings are
  // both expected and must not be evened out.
  CheckImageData(answer.at("preview_data"), false, folder, sizes, objects,
                 "https://cdn.test/v2/playlists/" + playlist + "/preview/" +
                     std::string(answer.at("id").as_string()) + "/",
                 1.7777777777777777);
  audits = Audits();
  ASSERT_EQ(audits.size(), 1u);
  EXPECT_EQ(audits[0].message().messagetype(), "vido_playlist_edited");
  payload = Json(audits[0].message().payload());
  // The message names the channel as well, which the request did not give: it sent only the
  // playlist's ID.
  EXPECT_EQ(Text(payload.at("url")),
            "channel/" + std::string(Ids::kChannel) + "/playlist/" + playlist);
  EXPECT_EQ(Text(payload.at("channel_id")), Ids::kChannel);
  EXPECT_EQ(Text(payload.at("playlist_id")), playlist);
}

TEST_F(ImagesTest, AdBannerStoresBothImagesAndIsNotAudited) {
  const std::string horizontal = MakeImage(1600, 400, "PNG");
  const std::string vertical = MakeImage(300, 600, "JPEG");
  auto r = PostFiles(
      "/v1/admin/banners", {{"horizontal", "h.png", horizontal}, {"vertical", "v.JPG", vertical}},
      {{"object_type", "record"}, {"object_id", Ids::kRecord}, {"user_id", Ids::kBob}}, {},
      Ids::kTokenAdmin);
  ASSERT_TRUE(r);
  // This route answers 200, where the other upload routes answer 201.
  ASSERT_EQ(r->status, 200) << r->body;
  auto answer = Json(r->body);
  EXPECT_EQ(Keys(answer), (std::vector<std::string>{"id", "user_id", "admin_user_id", "object_id",
                                                    "object_type", "banner_data"}));
  EXPECT_EQ(Text(answer.at("object_type")), "record");
  EXPECT_EQ(Text(answer.at("admin_user_id")), Ids::kAdmin);
  EXPECT_EQ(Text(answer.at("user_id")), Ids::kBob);
  const std::string id(answer.at("id").as_string());
  // The new banner's ID is part of the folder, so unlike the channel images an upload here never
  // writes over the files of an earlier one.
  const std::string base =
      "ad_banners/" + id + "/object_id/" + std::string(Ids::kRecord) + "/banner_type/";
  // The source is 1600 x 400, so each width is four times the height. The key 625 lies above the
  // source's height and is enlarged, to 2500 pixels wide.
  const Sizes h_sizes = {{"56", {224, 56}},
                         {"148", {592, 148}},
                         {"160", {640, 160}},
                         {"400", {1600, 400}},
                         {"625", {2500, 625}}};
  // The source is 300 x 600, so widths are half the height: 148 gives 74, and 625 gives 312.5, cut
  // down to 312.
  const Sizes v_sizes = {{"56", {28, 56}},
                         {"148", {74, 148}},
                         {"160", {80, 160}},
                         {"400", {200, 400}},
                         {"625", {312, 625}}};
  const auto& data = answer.at("banner_data").as_array();
  ASSERT_EQ(data.size(), 2u);
  auto recorded =
      standin().LastRequest<api_video::CreateAdBannerRequest>("/api_video.Api/CreateAdBanner");
  auto stored = Json(recorded.banner_data());
  // Tested before as_array is indexed below, with the recorded text printed if it is not a list of
  // two.
  ASSERT_TRUE(stored.is_array() && stored.as_array().size() == 2) << recorded.banner_data();
  // The order matters: entry i is compared with element i of both the answer and the recorded
  // list, so horizontal must come first in each.
  const std::pair<const char*, const Sizes*> types[] = {{"horizontal", &h_sizes},
                                                        {"vertical", &v_sizes}};
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(types[i].first);
    const std::string folder = base + types[i].first;
    auto objects = StoreList(folder + "/");
    // Five derivatives and original.webp.
    EXPECT_EQ(objects.size(), 6u);
    CheckStoredSizes(folder, *types[i].second);
    // Measured on 625 (horizontal: 2500 / 625) or on 148 (vertical: 74 / 148).
    const double ratio = i == 0 ? 4.0 : 0.5;
    const std::string urls = "https://cdn.test/v1/ad_banners/" + id + "/object_id/" +
                             std::string(Ids::kRecord) + "/banner_type/" + types[i].first + "/";
    CheckImageData(data[i], false, folder, *types[i].second, objects, urls, ratio);
    CheckImageData(stored.as_array()[i], true, folder, *types[i].second, objects, "", ratio);
  }
  EXPECT_TRUE(Audits().empty());
}

TEST_F(ImagesTest, DeleteChannelImageClearsCatalogueAndFolder) {
  const std::string channel = Ids::kChannel;
  auto r = PostFiles("/v2/channels/" + channel + "/upload-banner",
                     {{"file", "b.png", MakeImage(600, 200, "PNG")}});
  ASSERT_TRUE(r && r->status == 201);
  // Makes sure there is something to delete; otherwise the empty folder expected further down
  // would prove nothing.
  ASSERT_FALSE(StoreList("channels/" + channel + "/banner/").empty());
  // Forgets the upload's own calls and audit message. The upload also calls
  // DeleteBannerByChannelID, so without this the count below would be two.
  standin().standin().Reset();

  // Bob edits Alice's channel.
  r = Send("DELETE", "/v2/channels/" + channel + "/banner", "", {}, Ids::kTokenBob);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 204);
  EXPECT_EQ(r->body, "");
  EXPECT_TRUE(StoreList("channels/" + channel + "/banner/").empty());
  // The files and the catalogue record are both cleared: the check above covers the bucket, this
  // one the catalogue.
  EXPECT_EQ(standin().Calls("/api_video.Api/DeleteBannerByChannelID").size(), 1u);
  auto audits = Audits();
  ASSERT_EQ(audits.size(), 1u);
  EXPECT_EQ(audits[0].message().messagetype(), "vido_channel_edited");
  EXPECT_EQ(audits[0].message().user().userid(), Ids::kBob);
  // Compared as text, so the order of the members counts. A deletion has no "body" member, unlike
  // the message of an upload.
  EXPECT_EQ(audits[0].message().payload(),
            "{\"channel_id\":\"" + channel + "\",\"url\":\"channel/" + channel + "\"}");
}

// ---- Refusals ---------------------------------------------------------------

TEST_F(ImagesTest, PermissionAndNotFound) {
  const std::string png = MakeImage(64, 64, "PNG");
  // A well-formed UUID, so it passes the path check and the request goes on to the lookup that
  // answers 404.
  const std::string unknown = "00000000-1111-4222-8333-444444444444";
  struct Case {
    const char* method;
    std::string target;
    const char* token;
    int status;
    // Null marks a row that is expected to succeed; it is then checked by its audit message and
    // not by a text.
    const char* en;  // English message
  } cases[] = {
      // Carol has no rights; Bob edits Alice's channel (not owning it),
      // moderates her record and created the channel's playlist.
      {"POST", "/v2/records/" + std::string(Ids::kRecord) + "/upload-preview", Ids::kTokenCarol,
       403, "Forbidden"},
      {"POST", "/v2/records/" + std::string(Ids::kRecord) + "/upload-preview", Ids::kTokenBob, 201,
       nullptr},
      {"POST", "/v2/playlists/" + std::string(Ids::kPlaylist) + "/upload-preview", Ids::kTokenCarol,
       403, "Forbidden"},
      {"POST", "/v2/playlists/" + std::string(Ids::kPlaylist) + "/upload-preview", Ids::kTokenBob,
       201, nullptr},
      {"POST", "/v2/channels/" + std::string(Ids::kChannel) + "/upload-logo", Ids::kTokenCarol, 403,
       "Forbidden"},
      {"POST", "/v2/channels/" + std::string(Ids::kChannel) + "/upload-banner", Ids::kTokenBob, 201,
       nullptr},
      {"POST", "/v2/channels/" + std::string(Ids::kChannel) + "/logo", Ids::kTokenCarol, 403,
       "Forbidden"},
      {"DELETE", "/v2/channels/" + std::string(Ids::kChannel) + "/logo", Ids::kTokenCarol, 403,
       "Forbidden"},
      {"POST", "/v2/channels/" + unknown + "/upload-logo", Ids::kToken, 404, "Not Found"},
      {"POST", "/v2/channels/" + unknown + "/upload-banner", Ids::kToken, 404, "Not Found"},
      {"POST", "/v2/channels/" + unknown + "/banner", Ids::kToken, 404, "Channel not found"},
      {"DELETE", "/v2/channels/" + unknown + "/banner", Ids::kToken, 404, "Channel not found"},
      {"POST", "/v2/records/" + unknown + "/upload-preview", Ids::kToken, 404, "Not Found"},
      {"POST", "/v2/playlists/" + unknown + "/upload-preview", Ids::kToken, 404, "Not Found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    // Each row counts its own deletions and audits, so what the previous row left has to go first.
    standin().standin().Reset();
    Fields en = {{"Accept-Language", "en-EN"}};
    auto r = std::string(c.method) == "POST"
                 ? PostFiles(c.target, {{"file", "a.png", png}}, {}, en, c.token)
                 : Send(c.method, c.target, "", en, c.token);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << r->body;
    // A refusal must come without traces. The upload routes delete the old image before recording
    // the new one, so a rights check placed after that step would show up as a deletion.
    if (c.en) {
      EXPECT_EQ(r->body, ErrorBody(c.status, c.en));
      // Refused before anything was changed.
      auto dump = standin().standin().Dump();
      EXPECT_EQ(dump.deletions_size(), 0);
      EXPECT_TRUE(Audits().empty());
    } else {
      EXPECT_EQ(Audits().size(), 1u);
    }
  }

  // Ad banners: an unknown target is "Channel not found", for a record too;
  // the catalogue refuses a user without the admin role.
  auto pair = [&](const char* type, const std::string& id, const char* token) {
    // The file contents and the form's user stay the same, so only the target and the caller's
    // token decide the answer.
    return PostFiles("/v1/admin/banners",
                     {{"horizontal", "h.png", png}, {"vertical", "v.png", png}},
                     {{"object_type", type}, {"object_id", id}, {"user_id", Ids::kBob}},
                     {{"Accept-Language", "en-EN"}}, token);
  };
  auto r = pair("record", unknown, Ids::kTokenAdmin);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, ErrorBody(404, "Channel not found"));
  r = pair("channel", unknown, Ids::kTokenAdmin);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, ErrorBody(404, "Channel not found"));
  // The target exists and the form is good; the token, which is not the admin's, is what leads to
  // the 403.
  r = pair("channel", Ids::kChannel, Ids::kToken);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, ErrorBody(403, "Forbidden"));
}

// The intake's refusal by size, which the transport and the handler make
// together: a body past the route's limit, or declared past it, is answered
// with the route's size text. The intake's other refusals (field, extension,
// sniffed type) with each route's texts are checked in-process
// (image_routes_test.cc).
TEST_F(ImagesTest, BodiesPastTheLimitGetEachRoutesSizeText) {
  const std::string png = MakeImage(32, 32, "PNG");
  const std::string c = Ids::kChannel;
  // The limits repeat the settings given to StartService in SetUpTestSuite and must be changed
  // along with them. The texts speak of 4MB and 5MB whatever the settings are.
  struct Route {
    std::string target;
    const char* size_text;
    size_t limit;
  } routes[] = {
      {"/v2/channels/" + c + "/upload-logo", "max file size 4MB", 1048576},
      {"/v2/channels/" + c + "/upload-banner", "max file size 5MB", 2097152},
      {"/v2/channels/" + c + "/logo", "File size should not exceed 4MB", 1048576},
      {"/v2/channels/" + c + "/banner", "File size should not exceed 5MB", 2097152},
      {"/v2/records/" + std::string(Ids::kRecord) + "/upload-preview", "max file size 5MB",
       3145728},
      {"/v2/playlists/" + std::string(Ids::kPlaylist) + "/upload-preview", "max file size 5MB",
       3145728},
  };
  for (const auto& route : routes) {
    // The whole body counts: one byte over the limit is refused unread.
    SCOPED_TRACE(route.target + ": body over the limit");
    const std::string boundary = "b";
    std::string body = MultipartBody(boundary, {}, {{"file", "a.png", png}});
    // Pads after the closing boundary, so the form is complete and its file small; only the total
    // length is too great. For the logo route the body becomes 1048577 bytes. The subtraction is
    // unsigned, so the built body must not already exceed the limit.
    body.append(route.limit + 1 - body.size(), ' ');
    auto r = Send("POST", route.target, body,
                  {{"Content-Type", "multipart/form-data; boundary=" + boundary},
                   {"Accept-Language", "en-EN"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, ErrorBody(400, route.size_text));

    // A declared length over the limit is refused from the head: at once,
    // with no "100 Continue" first, and without waiting for a body that is
    // never sent; also without a declared length.
    const std::string head = "POST " + route.target +
                             " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                             std::string(Ids::kToken) +
                             "\r\nContent-Type: multipart/form-data; boundary=b\r\n"
                             "Expect: 100-continue\r\n";
    // Each entry adds its own length and language fields to the shared head. An empty message
    // means that only the status is checked, as in the entry sent without a language.
    const struct {
      const char* what;
      std::string fields;
      std::string message;
    } heads[] = {
        {"20 MB declared, English", "Accept-Language: en-EN\r\nContent-Length: 20000000\r\n",
         route.size_text},
        {"20 MB declared", "Content-Length: 20000000\r\n", ""},
        {"no length declared", "Accept-Language: en-EN\r\nTransfer-Encoding: chunked\r\n",
         route.size_text},
    };
    for (const auto& h : heads) {
      SCOPED_TRACE(route.target + ": refused from the head, " + h.what);
      // Waits far less than the default used by Send. No body will ever follow, so a service that
      // waited for one would let this read run out.
      auto client = TestClient::Connect(port(), false, std::chrono::seconds(5));
      // The blank line added here ends the head; nothing is sent after it.
      client->Send(head + h.fields + "\r\n");
      auto answer = client->Read();
      ASSERT_TRUE(answer) << client->error();
      EXPECT_EQ(answer->status, 400);
      if (!h.message.empty()) EXPECT_EQ(answer->body, ErrorBody(400, h.message));
      // The client may still send the body it announced, and those bytes must not be taken for the
      // next request, so the connection cannot be kept.
      EXPECT_EQ(answer->header.Get("Connection"), "close");
    }
  }
  // No Reset runs inside the loop, so these cover all routes together: not one of the requests got
  // as far as looking up its target.
  EXPECT_TRUE(standin().Calls("/api_video.Api/GetChannel").empty());
  EXPECT_TRUE(standin().Calls("/api_video.Api/GetRecord").empty());
}

// ---- Failures part-way ------------------------------------------------------

TEST_F(ImagesTest, FailuresPartWayLeaveWhatWasDone) {
  const std::string png = MakeImage(400, 200, "PNG");
  const std::string c = Ids::kChannel, rec = Ids::kRecord;
  const std::string logo_folder = "channels/" + c + "/logo/";
  const std::string preview_folder = "records/" + rec + "/previews/uploaded/";

  // A logo is in place.
  auto r = PostFiles("/v2/channels/" + c + "/upload-logo", {{"file", "a.png", png}});
  ASSERT_TRUE(r && r->status == 201);
  // Keys with sizes, kept for comparison after the failed replacement.
  const auto before = StoreList(logo_folder);
  // Three logo derivatives and original.webp.
  ASSERT_EQ(before.size(), 4u);

  // The catalogue refuses to forget it: nothing else happens.
  standin().standin().Reset();
  // Code 14 is gRPC's UNAVAILABLE. Neither a refusal of rights nor "not found", it falls to the
  // general 500.
  standin().Inject("/api_video.Api/DeleteLogoByChannelID", 14, "catalogue down");
  r = PostFiles("/v2/channels/" + c + "/upload-logo", {{"file", "b.png", png}}, {},
                {{"Accept-Language", "en-EN"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, ErrorBody(500, "Internal Server Error"));
  // The folder is as it was: the catalogue is asked to forget the old logo before any file is
  // touched, so a failure there leaves the old image in place.
  EXPECT_EQ(StoreList(logo_folder), before);
  EXPECT_TRUE(standin().Calls("/api_video.Api/CreateLogo").empty());
  EXPECT_TRUE(Audits().empty());

  // The catalogue fails to record the new preview: its files stay stored.
  standin().standin().Reset();
  // Code 13 is gRPC's INTERNAL, given at the last step, when the files are already in the bucket.
  standin().Inject("/api_video.Api/CreatePreview", 13, "boom");
  r = PostFiles("/v2/records/" + rec + "/upload-preview", {{"file", "p.png", png}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(StoreList(preview_folder).size(), 4u);
  // The earlier previews had been dropped from the catalogue before the failure, and that step is
  // not undone.
  EXPECT_EQ(standin().Calls("/api_video.Api/DeleteUploadedPreviewsForRecord").size(), 1u);
  EXPECT_TRUE(Audits().empty());

  // An unusable vertical image: the horizontal image's six files stay, the
  // catalogue learns of nothing.
  standin().standin().Reset();
  // Each ad banner has a folder of its own and earlier tests leave theirs behind, so the present
  // keys are noted in order to count only the new ones.
  const auto banners_before = StoreList("ad_banners/");
  r = PostFiles("/v1/admin/banners",
                {{"horizontal", "h.png", png}, {"vertical", "v.png", "not an image at all"}},
                {{"object_type", "channel"}, {"object_id", c}, {"user_id", Ids::kBob}},
                {{"Accept-Language", "en-EN"}}, Ids::kTokenAdmin);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, ErrorBody(400, "Incorrect file, try another one"));
  EXPECT_TRUE(standin().Calls("/api_video.Api/CreateAdBanner").empty());
  size_t horizontal_files = 0, vertical_files = 0;
  for (const auto& [key, size] : StoreList("ad_banners/")) {
    if (banners_before.contains(key)) continue;
    // The new banner's ID is not in the error answer, so its files are found by the object ID and
    // banner type within the key.
    if (key.find("/object_id/" + c + "/banner_type/horizontal/") != std::string::npos)
      ++horizontal_files;
    if (key.find("/object_id/" + c + "/banner_type/vertical/") != std::string::npos)
      ++vertical_files;
  }
  // Five derivatives and original.webp, all stored before the second image was looked at.
  EXPECT_EQ(horizontal_files, 6u);
  EXPECT_EQ(vertical_files, 0u);

  // An audit service that is down changes no answer.
  standin().standin().Reset();
  // The audit message is sent after the work is done, so its failure can be logged but no longer
  // affects what the client is told.
  standin().Inject("/st_audit_service.AuditService/Hit", 14, "audit down");
  // Deletes the logo put in place at the start of this test, which outlived the failed
  // replacement.
  r = Send("DELETE", "/v2/channels/" + c + "/logo", "", {});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 204);
  EXPECT_TRUE(StoreList(logo_folder).empty());
  bool logged = false;
  for (const auto& m : ServiceErrors()) {
    // Matches the start of the message only, since the rest depends on the injected error's text.
    // Any line that fits is enough.
    logged = logged || m.starts_with("SendAuditMessage error: rpc error: code = Unavailable");
  }
  EXPECT_TRUE(logged);
}

// ---- Hostile files and clients ----------------------------------------------

TEST_F(ImagesTest, HostileFilesAreRefusedAndTheServiceStaysUp) {
  // Also cut up below for the truncated files: 120 bytes of it, then half of it.
  const std::string jpeg = MakeImage(800, 600, "JPEG");
  const std::string target = "/v2/records/" + std::string(Ids::kRecord) + "/upload-preview";
  const std::string folder = "records/" + std::string(Ids::kRecord) + "/previews/uploaded/";
  struct Case {
    const char* what;
    // The WebP row gives its length, 16, because the literal holds zero bytes and would otherwise
    // end at the first of them: "RIFF", four bytes of size, "WEBP" and "VP8 ".
    std::string content;
    const char* filename;
    // The pipeline's text, "Incorrect file, try another one", and not the intake's "incorrect
    // file, try another". The files have fitting names and headers, so they pass the intake and
    // are refused when decoded.
    const char* en;
  } cases[] = {
      {"decompression bomb 30000 x 30000", PngBomb(30000, 30000), "bomb.png",
       "Incorrect file, try another one"},
      {"decompression bomb 100000 x 100000", PngBomb(100000, 100000), "bomb.png",
       "Incorrect file, try another one"},
      {"JPEG cut inside its header", jpeg.substr(0, 120), "cut.jpg",
       "Incorrect file, try another one"},
      {"WebP header and nothing else", std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), "x.webp",
       "Incorrect file, try another one"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    standin().standin().Reset();
    auto r =
        PostFiles(target, {{"file", c.filename, c.content}}, {}, {{"Accept-Language", "en-EN"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, ErrorBody(400, c.en));
    // Refused before the catalogue or the bucket was touched.
    EXPECT_TRUE(standin().Calls("/api_video.Api/DeleteUploadedPreviewsForRecord").empty());
  }

  // A JPEG cut in the middle decodes in part or not at all; either way the
  // answer is a clear one.
  auto r = PostFiles(target, {{"file", "half.jpg", jpeg.substr(0, jpeg.size() / 2)}});
  ASSERT_TRUE(r);
  // Which of the two it is depends on how much the decoder makes of half a file, so both are
  // accepted; a 500 is not.
  EXPECT_TRUE(r->status == 201 || r->status == 400) << r->status << " " << r->body;

  // A multipart body cut mid-file: the client announces more than it sends
  // and stops writing.
  const std::string boundary = "cut";
  const std::string body = MultipartBody(boundary, {}, {{"file", "a.jpg", jpeg}});
  {
    // The upload above may have looked up the record, and the check at the end of this block
    // expects no such call.
    standin().standin().Reset();
    auto client = TestClient::Connect(port());
    // Declares the full length but sends half of the body, so the service is left waiting for the
    // rest.
    client->Send("POST " + target + " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                 std::string(Ids::kToken) + "\r\nContent-Type: multipart/form-data; boundary=" +
                 boundary + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                 body.substr(0, body.size() / 2));
    // Closes only the sending side, so the answer can still be read.
    client->ShutdownWrite();
    // Closing its side ends the request's context as a hang-up does, so the
    // token check may already be cut short by it (499, not a refused
    // token); a client still reading gets an error either way, and the work
    // never starts.
    auto answer = client->Read();
    // No answer at all is accepted too, since the service may simply drop the connection; only an
    // answer that does arrive is checked.
    if (answer) {
      EXPECT_TRUE(answer->status == 400 || answer->status == 499) << answer->body;
    }
    EXPECT_TRUE(standin().Calls("/api_video.Api/GetRecord").empty());
  }
  // A Content-Length that says less than the body holds: the form ends early.
  {
    auto client = TestClient::Connect(port());
    // The service takes the first 1000 bytes as the whole body. The closing boundary lies beyond
    // them, so the form cannot be read and the intake gives its bad-file text.
    client->Send("POST " + target + " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                 std::string(Ids::kToken) + "\r\nAccept-Language: en-EN\r\n" +
                 "Content-Type: multipart/form-data; boundary=" + boundary +
                 "\r\nContent-Length: 1000\r\n\r\n" + body);
    auto answer = client->Read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, ErrorBody(400, "incorrect file, try another"));
  }

  // Still serving.
  auto client = TestClient::Connect(port());
  // Asked on a new connection, as the ones above were left in the middle of a request.
  auto health = client->Do("GET", "/healthCheck");
  ASSERT_TRUE(health);
  EXPECT_TRUE(health->status == 200 || health->status == 204) << health->status;
}

// The order is what makes this test work: empty the folder, slow down one catalogue call, hang up
// while it runs, wait for the request's end and only then look at the bucket.
TEST_F(ImagesTest, ClientHangingUpStopsTheWork) {
  const std::string png = MakeImage(1280, 720, "PNG");
  const std::string playlist = Ids::kPlaylist;
  const std::string folder = "playlists/" + playlist + "/previews/";
  // An empty folder; the catalogue's delete is made slow so that the client
  // is gone while it waits.
  for (const auto& [key, size] : StoreList(folder)) ASSERT_TRUE(StoreDelete(key));
  // Code 0 makes this a delay and not a failure, so that only the hang-up can be what stops the
  // work.
  standin().Inject("/api_video.Api/DeletePreviewsForPlaylist", 0, "", 3000, 1);
  // New for each run, so WaitFinished cannot mistake the line of another request for this one's.
  const std::string request_id = "hang-up-" + pkg::NewUuidString();
  {
    // The client lives in this block alone; leaving the block is what closes its connection.
    const std::string boundary = "hang";
    const std::string body = MultipartBody(boundary, {}, {{"file", "p.png", png}});
    auto client = TestClient::Connect(port());
    // The whole body is sent, so the request is complete and the upload itself gives no reason to
    // refuse it.
    client->Send("POST /v2/playlists/" + playlist + "/upload-preview HTTP/1.1\r\nHost: x\r\n" +
                 "X-Request-Id: " + request_id + "\r\n" + "Authorization: Bearer " +
                 std::string(Ids::kToken) +
                 "\r\nContent-Type: multipart/form-data; boundary=" + boundary +
                 "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    // Wait until the work has reached the catalogue's delete, then hang up.
    for (int i = 0; i < 200 && standin().Calls("/api_video.Api/DeletePreviewsForPlaylist").empty();
         ++i) {
      // At most 200 rounds of 50 ms, about ten seconds.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The loop also ends when its rounds run out, so this tells the two cases apart; hanging up
    // before the call was reached would test something else.
    ASSERT_FALSE(standin().Calls("/api_video.Api/DeletePreviewsForPlaylist").empty());
  }
  // The request's own end, however long the machine takes to get there:
  // whatever it would store is stored by then.
  ASSERT_TRUE(WaitFinished(request_id, std::chrono::seconds(60))) << "the request never ended";
  // Listed only after the request has finished. An earlier look could find the folder empty merely
  // because nothing had been stored yet.
  const auto objects = StoreList(folder);
  // Reports each stray object by its key instead of a bare count, which shows how far the work
  // went on.
  for (const auto& [key, size] : objects) ADD_FAILURE() << "stored after the hang-up: " << key;
  EXPECT_TRUE(standin().Calls("/api_video.Api/CreatePlaylistPreview").empty());
}

}  // namespace
}  // namespace vexa::uploader
