// The recording upload routes of the built service, against the real S3
// server of scripts/test and the platform stand-in.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "devtools/platform-standin/testing/fixture.h"
#include "internal/api/delivery/http/vexa/testing/request_bodies.h"
#include "internal/api/delivery/http/vexa/testing/service_suite.h"
#include "pkg/api/http/testing/test_client.h"
#include "pkg/core/uuid.h"
#include "test/support/s3_store.h"

namespace vexa::uploader {
namespace {

using pkg::api::httpserver::testing::Reply;
using pkg::api::httpserver::testing::TestClient;
using standin::testing::Ids;
using testsupport::PresignedPut;
using vexa::testing::ErrorBody;
using vexa::testing::Fields;

// Whether the store holds `key`: a signed HEAD's status.
long StoreHead(const std::string& key) {
  return testsupport::StoreRequest("HEAD", "/" + key).first;
}

boost::json::object Json(const std::string& body) {
  boost::system::error_code ec;
  auto v = boost::json::parse(body, ec);
  if (ec || !v.is_object()) return {};
  return v.as_object();
}
std::string Str(const boost::json::object& o, const char* k) {
  const auto* v = o.if_contains(k);
  return v && v->is_string() ? std::string(v->as_string()) : "";
}
// One service for the whole suite (service_suite.h).
class UploadsTest : public vexa::testing::ServiceSuite<UploadsTest> {
 protected:
  static void SetUpTestSuite() { StartService(UPLOAD_SERVICE_BIN); }
  static void TearDownTestSuite() { StopService("UPLOADS_TEST_LOG"); }
  void SetUp() override {
    ServiceSuite::SetUp();
    if (IsSkipped()) return;
    client_ = TestClient::Connect(port());
  }

  std::optional<Reply> Do(const std::string& method, const std::string& target,
                          std::string body = {}, Fields fields = {},
                          const std::string& token = Ids::kToken) {
    fields.emplace_back("Authorization", "Bearer " + token);
    if (!body.empty() && std::none_of(fields.begin(), fields.end(),
                                      [](auto& f) { return f.first == "Content-Type"; })) {
      fields.emplace_back("Content-Type", "application/json");
    }
    auto r = client_->Do(method, target, fields, body);
    if (!r) {
      // The server closed the connection after an earlier answer (a refused
      // body it would not drain): once more on a fresh one.
      client_ = TestClient::Connect(port());
      r = client_->Do(method, target, fields, body);
    }
    return r;
  }

  struct Upload {
    std::string key, upload_id;
  };
  Upload Create(const std::string& filename) {
    auto r =
        Do("POST", "/v2/uppy/s3/multipart",
           "{\"filename\":\"" + filename + "\",\"type\":\"video/mp4\",\"metadata\":{\"a\":\"b\"}}");
    EXPECT_TRUE(r && r->status == 200) << (r ? r->body : client_->error());
    auto o = r ? Json(r->body) : boost::json::object();
    return {Str(o, "key"), Str(o, "uploadId")};
  }
  // Signs and PUTs one part; returns its ETag.
  std::string PutPart(const Upload& u, int number, const std::string& bytes) {
    auto r = Do("GET", "/v2/uppy/s3/multipart/" + u.upload_id + "/" + std::to_string(number) +
                           "?key=" + u.key);
    EXPECT_TRUE(r && r->status == 200);
    auto o = Json(r->body);
    EXPECT_EQ(o["expires"], 1800);
    std::string etag;
    EXPECT_EQ(PresignedPut(Str(o, "url"), bytes, "", &etag), 200);
    return etag;
  }
  std::string CompletionBody(const std::vector<std::string>& etags) {
    boost::json::array parts;
    for (size_t i = 0; i < etags.size(); ++i) {
      // Member names in another letter case bind all the same.
      parts.push_back(boost::json::object{{"etag", etags[i]}, {"partnumber", i + 1}});
    }
    return boost::json::serialize(boost::json::object{{"parts", parts}});
  }
  // The catalogue's record `id` as the stand-in holds it (nullopt when it
  // holds none).
  std::optional<platform_standin::Record> StoredRecord(const std::string& id) {
    const auto state = standin().standin().Dump();
    for (const auto& r : state.records()) {
      if (r.id() == id) return r;
    }
    return std::nullopt;
  }
  std::vector<platform_standin::AuditEntry> Audits() {
    auto dump = standin().standin().Dump();
    return {dump.audit().begin(), dump.audit().end()};
  }

  std::unique_ptr<TestClient> client_;
};

// Follows one upload from create to complete, then checks its effects in three places: the object
// in the store, the audit entry and the catalogue's record.
TEST_F(UploadsTest, FullMultipartFlowRegistersAndAudits) {
  Upload u = Create("talk.mp4");
  // Of "talk.mp4" only the extension survives in the key; the base name is always "video".
  EXPECT_TRUE(std::regex_match(u.key, std::regex("uploaded-[0-9]+/video\\.mp4"))) << u.key;
  ASSERT_FALSE(u.upload_id.empty());

  auto none = Do("GET", "/v2/uppy/s3/multipart/" + u.upload_id + "?key=" + u.key);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 200);
  // An upload without parts is answered with JSON null, not with an empty array.
  EXPECT_EQ(none->body, "null\n");

  const std::string first(5 << 20, 'a');  // every part but the last has at least 5 MiB
  // A braced list is evaluated from left to right, so part 1 is stored before part 2.
  std::vector<std::string> etags = {PutPart(u, 1, first), PutPart(u, 2, "the end")};

  auto listed = Do("GET", "/v2/uppy/s3/multipart/" + u.upload_id + "?key=" + u.key);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->status, 200) << listed->body;
  auto parts = boost::json::parse(listed->body).as_array();
  ASSERT_EQ(parts.size(), 2u);
  std::vector<std::string> names;
  // Boost.JSON objects iterate in insertion order, so this compares the order of the members as
  // sent as well as their names.
  for (const auto& kv : parts[0].as_object()) names.emplace_back(kv.key());
  EXPECT_EQ(names, (std::vector<std::string>{"ChecksumCRC32", "ChecksumCRC32C", "ChecksumSHA1",
                                             "ChecksumSHA256", "ETag", "LastModified", "PartNumber",
                                             "Size"}));
  EXPECT_EQ(parts[1].at("PartNumber"), 2);
  EXPECT_EQ(parts[0].at("Size"), 5 << 20);
  EXPECT_EQ(parts[1].at("ETag").as_string(), etags[1]);
  // The fraction of a second is optional but may not end in zero: "05.12Z" matches, "05.120Z" does
  // not.
  EXPECT_TRUE(std::regex_match(std::string(parts[0].at("LastModified").as_string()),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d*[1-9])?Z)")));

  const size_t audits_before = Audits().size();
  auto done = Do("POST", "/v2/uppy/s3/multipart/" + u.upload_id + "/complete?key=" + u.key,
                 CompletionBody(etags),
                 {{"X-Forwarded-For", "10.0.0.1, 10.0.0.2"}, {"User-Agent", "uploads-test"}});
  ASSERT_TRUE(done);
  ASSERT_EQ(done->status, 200) << done->body;
  const std::string record = Str(Json(done->body), "record_id");
  ASSERT_TRUE(pkg::Uuid::Parse(record)) << done->body;
  // Compares the whole body, so an added member, a space or a lost final newline would fail here.
  EXPECT_EQ(done->body, "{\"record_id\":\"" + record + "\"}\n");
  EXPECT_EQ(StoreHead(u.key), 200);

  auto audits = Audits();
  ASSERT_EQ(audits.size(), audits_before + 1);
  const auto& m = audits.back().message();
  EXPECT_EQ(m.messagetype(), "vido_record_uploaded");
  // Both members hold the record's ID, "url" included.
  EXPECT_EQ(m.payload(), "{\"record_id\":\"" + record + "\",\"url\":\"" + record + "\"}");
  EXPECT_EQ(m.user().userid(), Ids::kAlice);
  // X-Forwarded-For was sent with two entries, and the first one is taken as the user's.
  EXPECT_EQ(m.user().userip(), "10.0.0.1");
  // The header was sent as "User-Agent" and is looked up in lower case, as the audit message
  // stores it.
  EXPECT_EQ(m.headers().at("user-agent"), "uploads-test");

  // The ID answered is the one the catalogue gave the new record, which
  // holds the uploader, the key and the key's file name.
  auto stored = StoredRecord(record);
  ASSERT_TRUE(stored) << "no record " << record << " at the catalogue";
  EXPECT_EQ(stored->owner(), Ids::kAlice);
  EXPECT_EQ(stored->created_from().user_id(), Ids::kAlice);
  EXPECT_EQ(stored->created_from().s3_source_path(), u.key);
  EXPECT_EQ(stored->created_from().name(), "video.mp4");
  EXPECT_EQ(stored->s3_id(), "s3-test");
}

// With record_id in the query, completion adds the file to an existing record instead of making a
// new one. Both cases run the same steps and differ only in the caller's token.
TEST_F(UploadsTest, CompletionWithRecordIDNeedsAModerator) {
  struct Case {
    const char* who;
    const char* token;
    int status;
  };
  for (const Case& k :
       {Case{"owner, not a moderator", Ids::kToken, 403}, Case{"moderator", Ids::kTokenBob, 200}}) {
    SCOPED_TRACE(k.who);
    Upload u = Create("talk.mp4");
    // A lone part is also the last one, so the 5 MiB minimum does not apply to it.
    std::vector<std::string> etags = {PutPart(u, 1, "just one part")};
    auto done = Do("POST",
                   "/v2/uppy/s3/multipart/" + u.upload_id + "/complete?key=" + u.key +
                       "&record_id=" + Ids::kRecord,
                   CompletionBody(etags), {{"Accept-Language", "en-EN"}}, k.token);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->status, k.status) << done->body;
    // Only the moderator's completion adds the key to the record.
    const auto stored = StoredRecord(Ids::kRecord);
    ASSERT_TRUE(stored);
    const auto& files = stored->files();
    // The key belongs to this pass alone, so files added to the shared record by an earlier pass
    // or test cannot satisfy the match.
    const bool added = std::any_of(files.begin(), files.end(), [&](const auto& f) {
      return f.s3_path() == u.key && f.name() == "video.mp4" && f.s3_id() == "s3-test";
    });
    if (k.status == 403) {
      EXPECT_EQ(done->body, ErrorBody(403, "error completing multipart upload"));
      EXPECT_FALSE(added);
    } else {
      EXPECT_EQ(done->body, std::string("{\"record_id\":\"") + Ids::kRecord + "\"}\n");
      EXPECT_TRUE(added) << stored->DebugString();
    }
    // Refused or not, the object stays assembled.
    EXPECT_EQ(StoreHead(u.key), 200);
  }
}

// The refusals that the built service alone shows: bodies past the JSON
// routes' limit, refused by the transport before the handler reads them. The
// routes' own refusal texts and failure answers are checked in-process
// (upload_routes_test.cc).
TEST_F(UploadsTest, ErrorAnswers) {
  Upload u = Create("talk.mp4");
  const std::string mp = "/v2/uppy/s3/multipart/";
  const std::string big(9 << 20, ' ');
  struct Case {
    std::string method, target, body;
    Fields fields;
    int status;
    std::string en, ru;  // message; empty `en` checks only the status
  };
  const std::vector<Case> cases = {
      {"POST",
       "/v2/uppy/sign-s3",
       "{\"filename\":\"a.webm\"," + big + "}",
       {},
       400,
       "error binding request body",
       "ошибка при обработке тела запроса"},
      {"POST",
       mp + u.upload_id + "/complete?key=" + u.key,
       "{\"parts\":" + big + "[]}",
       {},
       400,
       "incorrect request body",
       "некорректное тело запроса"},
  };
  for (const Case& k : cases) {
    for (const char* lang : {"en-EN", "en-US", ""}) {
      SCOPED_TRACE(k.method + " " + k.target.substr(0, 120) + " [" + lang + "]");
      Fields fields = k.fields;
      if (*lang) fields.emplace_back("Accept-Language", lang);
      auto r = Do(k.method, k.target, k.body, fields);
      ASSERT_TRUE(r) << client_->error();
      EXPECT_EQ(r->status, k.status) << r->body;
      if (!k.en.empty()) {
        EXPECT_EQ(r->body, ErrorBody(k.status, std::string(lang) == "en-EN" ? k.en : k.ru));
      }
    }
  }

  // Part numbers that are integers reach the store's signature unchanged.
  for (const char* number : {"0", "-3", "+4"}) {
    auto r = Do("GET", mp + u.upload_id + "/" + number + "?key=" + u.key);
    ASSERT_TRUE(r);
    const std::string want =
        std::string("[?&]partNumber=") + (number[0] == '+' ? number + 1 : number) + "(&|$)";
    EXPECT_TRUE(std::regex_search(Str(Json(r->body), "url"), std::regex(want))) << r->body;
  }

  // Abort of an upload the store does not know: 200 and nothing else.
  auto aborted = Do("DELETE", mp + "no-such-upload?key=" + u.key);
  ASSERT_TRUE(aborted);
  EXPECT_EQ(aborted->status, 200);
  EXPECT_EQ(aborted->body, "");
}

TEST_F(UploadsTest, BodyCutShortHarmsNothing) {
  auto c = TestClient::Connect(port());
  c->Send(std::string("POST /v2/uppy/sign-s3 HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer ") +
          Ids::kToken +
          "\r\nContent-Type: application/json\r\nAccept-Language: en-EN\r\n"
          "Content-Length: 100\r\n\r\n{\"filename\":");
  c->ShutdownWrite();
  // The client is gone: its request is cancelled (the token lookup or the
  // body read fails first) and whatever answer still goes out is an error,
  // never a refused token (499 "client closed request" when the lookup was
  // cut short).
  if (auto r = c->Read()) {
    EXPECT_TRUE(r->status == 400 || r->status == 499) << r->status;
    if (r->status == 400) {
      EXPECT_EQ(r->body, ErrorBody(400, "error binding request body"));
    }
  }
  auto again = Do("POST", "/v2/uppy/sign-s3", "{\"filename\":\"a.webm\",\"type\":\"video/webm\"}");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
}

TEST_F(UploadsTest, PresignedSingleUploads) {
  for (const char* path :
       {"/v1/uploader/generate-presigned-url", "/v1/records/generate-presigned-url"}) {
    SCOPED_TRACE(path);
    auto r = Do("POST", path, "filename=Talk.MOV",
                {{"Content-Type", "application/x-www-form-urlencoded"}});
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    auto o = Json(r->body);
    const std::string key = Str(o, "object_path");
    EXPECT_TRUE(std::regex_match(key, std::regex("uploaded-[0-9]+/video\\.mov"))) << key;
    EXPECT_NE(Str(o, "presigned_url").find(key), std::string::npos);
    EXPECT_EQ(PresignedPut(Str(o, "presigned_url"), "movie bytes"), 200);
    EXPECT_EQ(StoreHead(key), 200);
  }

  // The file name in a multipart form body, beside a file part.
  const std::string form =
      "--b0undary\r\nContent-Disposition: form-data; name=\"file\"; "
      "filename=\"x.bin\"\r\n\r\nxx\r\n"
      "--b0undary\r\nContent-Disposition: form-data; name=\"filename\"\r\n\r\nclip.mp4\r\n"
      "--b0undary--\r\n";
  auto m = Do("POST", "/v1/uploader/generate-presigned-url", form,
              {{"Content-Type", "multipart/form-data; boundary=b0undary"}});
  ASSERT_TRUE(m);
  EXPECT_EQ(m->status, 200) << m->body;
  EXPECT_TRUE(std::regex_match(Str(Json(m->body), "object_path"),
                               std::regex("uploaded-[0-9]+/video\\.mp4")));

  // sign-s3 binds the content type into the signature.
  auto s =
      Do("POST", "/v2/uppy/sign-s3", "{\"Filename\":\"a.webm\",\"TYPE\":\"video/webm\",\"x\":[1]}");
  ASSERT_TRUE(s);
  ASSERT_EQ(s->status, 200) << s->body;
  auto o = Json(s->body);
  EXPECT_EQ(Str(o, "method"), "PUT");
  EXPECT_EQ(PresignedPut(Str(o, "url"), "webm bytes", "video/mp4"), 403);
  EXPECT_EQ(PresignedPut(Str(o, "url"), "webm bytes", "video/webm"), 200);
}

TEST_F(UploadsTest, AuditServiceDownChangesNoAnswer) {
  Upload u = Create("talk.mp4");
  std::vector<std::string> etags = {PutPart(u, 1, "one part")};
  standin().Inject("/st_audit_service.AuditService/Hit", 14, "audit down", 0, 1);
  auto done = Do("POST", "/v2/uppy/s3/multipart/" + u.upload_id + "/complete?key=" + u.key,
                 CompletionBody(etags));
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, 200) << done->body;
  EXPECT_TRUE(pkg::Uuid::Parse(Str(Json(done->body), "record_id")));
  bool logged = false;
  for (const auto& line : service().StderrLines()) {
    logged = logged || line.find("SendAuditMessage error: rpc error: code = Unavailable") !=
                           std::string::npos;
  }
  EXPECT_TRUE(logged);
}

}  // namespace
}  // namespace vexa::uploader
