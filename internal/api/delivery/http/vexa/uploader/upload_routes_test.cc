// The recording upload routes in-process (vexa/testing/in_process.h): a
// request built here, served through the router, the token middleware and
// the route handler, with a gMock double of the upload service behind them.
// Binding, the refusal texts in both languages, how the service's failures
// are answered, and the answers' shapes. The routes against the real store
// and the stand-in are in uploads_test.cc.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/api/delivery/http/vexa/testing/in_process.h"

namespace vexa::uploader {
namespace {

using ::testing::_;
using ::testing::IsEmpty;
using ::testing::Return;
using vexa::testing::ErrorBody;
using vexa::testing::Fields;
using vexa::testing::InProcessService;

// Checks the upload routes from request to answer with the upload service, catalogue and audit
// mocked. The first test runs a table of refusals and failures, each in three language settings;
// the second pins the exact bodies of successful answers; the third follows a completed upload
// into a new or an existing record. Expectations are set just before the request they belong to,
// because each one is good for a single call. The error here is shared by two routes that answer
// it differently.
const pkg::Error kBadExtension("bad extension '.txt'");

TEST(UploadRoutesTest, RefusalsAndFailures) {
  InProcessService s;
  auto& up = s.uploader();
  const std::string mp = "/v2/uppy/s3/multipart/";
  const std::string id = "upload-1", key = "uploaded-1/video.mp4";
  // Cut off after the colon, so it can't be parsed; it serves both the signing and the completion
  // route.
  const std::string not_json = "{\"filename\":";
  struct Case {
    std::string method, target, body;
    Fields fields;
    // What the upload service is asked for, and its answer; none: nothing.
    std::function<void()> expect;
    // The status is the same for all three language settings of a row; only the message changes.
    int status;
    std::string en, ru;  // message; empty `en` checks only the status
  };
  // The upload service signs part `part` of `id` under a key `key_is`.
  auto signs = [&](auto key_is, int part) -> std::function<void()> {
    // The returned function runs long after signs has returned, so key_is and part are captured by
    // copy; up and id are locals of the test and outlive it. key_is is generic because it may be a
    // string or the wildcard matcher.
    return [&up, &id, key_is, part] {
      EXPECT_CALL(up, PrepareUploadPart(_, key_is, id, part))
          .WillOnce(Return(domain::PresignedPart{"http://store/part", std::chrono::seconds(1800)}));
    };
  };
  // A row with nullptr is refused while binding or checking parameters, always with 400. Member
  // names bind in any letter case, so "FILENAME":5 is refused for its number, not overlooked as
  // unknown. The text/plain row shows that a valid JSON body is still refused under another
  // content type.
  const std::vector<Case> cases = {
      {"POST",
       "/v1/uploader/generate-presigned-url",
       "",
       {},
       nullptr,
       400,
       "file name not found",
       "имя файла не найдено"},
      {"POST",
       "/v1/records/generate-presigned-url?filename=",
       "",
       {},
       nullptr,
       400,
       "file name not found",
       "имя файла не найдено"},
      {"POST",
       "/v1/uploader/generate-presigned-url?filename=notes.txt",
       "",
       {},
       [&] {
         // The service sees "video.txt", not "notes.txt", since the handler keeps only the
         // extension. This route doesn't look into the error text, so a bad extension is 500 here
         // and 400 on sign-s3.
         EXPECT_CALL(up, GeneratePresignedURL(_, "video.txt"))
             .WillOnce(Return(pkg::Fail(kBadExtension)));
       },
       500,
       "upload url generation error",
       "ошибка генерации url для загрузки"},
      {"POST",
       "/v1/uploader/generate-presigned-url",
       "--xx\r\nbroken",
       {{"Content-Type", "multipart/form-data; boundary=zz"}},
       nullptr,
       400,
       "file name not found",
       "имя файла не найдено"},
      {"POST",
       "/v1/uploader/generate-presigned-url",
       "filename=%zz",
       {{"Content-Type", "application/x-www-form-urlencoded"}},
       [&] {
         // A broken escape doesn't count as a missing name: the request still reaches the service.
         // The wildcard leaves open which name results. The mismatched multipart boundary in the
         // row before does count as missing.
         EXPECT_CALL(up, GeneratePresignedURL(_, _)).WillOnce(Return(pkg::Fail(kBadExtension)));
       },
       500,
       "upload url generation error",
       "ошибка генерации url для загрузки"},
      {"POST",
       "/v2/uppy/sign-s3",
       "{\"filename\":\"a.txt\"}",
       {{"Content-Type", "application/json"}},
       [&] {
         // The absent type arrives as an empty string. The handler doesn't judge the extension
         // itself; the 400 comes from the text of the service's error.
         EXPECT_CALL(up, GenerateNonMultipartPresignedURL(_, "a.txt", ""))
             .WillOnce(Return(pkg::Fail(kBadExtension)));
       },
       400,
       "incorrect file extension",
       "некорректное расширение файла"},
      {"POST",
       "/v2/uppy/sign-s3",
       "",
       {},
       [&] {
         // An empty body is no binding error: both fields stay empty and the service refuses the
         // empty extension.
         EXPECT_CALL(up, GenerateNonMultipartPresignedURL(_, "", ""))
             .WillOnce(Return(pkg::Fail(pkg::Error("bad extension ''"))));
       },
       400,
       "incorrect file extension",
       "некорректное расширение файла"},
      {"POST",
       "/v2/uppy/sign-s3",
       "{\"filename\":\"a.webm\"}",
       {{"Content-Type", "application/json"}},
       [&] {
         // Without the bad extension text in the error, the same route answers 500.
         EXPECT_CALL(up, GenerateNonMultipartPresignedURL(_, "a.webm", ""))
             .WillOnce(Return(pkg::Fail(pkg::Error("store down"))));
       },
       500,
       "error getting presigned url",
       "ошибка при создании presigned url"},
      {"POST",
       "/v2/uppy/sign-s3",
       not_json,
       {{"Content-Type", "application/json"}},
       nullptr,
       400,
       "error binding request body",
       "ошибка при обработке тела запроса"},
      {"POST",
       "/v2/uppy/sign-s3",
       "{\"FILENAME\":5}",
       {{"Content-Type", "application/json"}},
       nullptr,
       400,
       "error binding request body",
       "ошибка при обработке тела запроса"},
      {"POST",
       "/v2/uppy/sign-s3",
       "[1,2]",
       {{"Content-Type", "application/json"}},
       nullptr,
       400,
       "error binding request body",
       "ошибка при обработке тела запроса"},
      {"POST",
       "/v2/uppy/sign-s3",
       "{\"filename\":\"a.webm\"}",
       {{"Content-Type", "text/plain"}},
       nullptr,
       400,
       "error binding request body",
       "ошибка при обработке тела запроса"},
      {"POST",
       "/v2/uppy/s3/multipart",
       "{\"filename\":\"clip.avi\"}",
       {{"Content-Type", "application/json"}},
       [&] {
         // A body without metadata reaches the service as an empty map.
         EXPECT_CALL(up, CreateMultipartUpload(_, "clip.avi", "", IsEmpty()))
             .WillOnce(Return(pkg::Fail(pkg::Error("bad extension '.avi'"))));
       },
       400,
       "incorrect file extension",
       "некорректное расширение файла"},
      {"POST",
       "/v2/uppy/s3/multipart",
       "{\"filename\":\"clip.mp4\"}",
       {{"Content-Type", "application/json"}},
       [&] {
         // The name is acceptable here, so the failure is the store's and the answer 500.
         EXPECT_CALL(up, CreateMultipartUpload(_, "clip.mp4", "", IsEmpty()))
             .WillOnce(Return(pkg::Fail(pkg::Error("store down"))));
       },
       500,
       "error creating multipart upload",
       "ошибка при создании multipart upload"},
      {"POST",
       "/v2/uppy/s3/multipart",
       "{\"metadata\":{\"a\":1}}",
       {{"Content-Type", "application/json"}},
       nullptr,
       400,
       "error binding request body",
       "ошибка при обработке тела запроса"},
      {"GET", mp + id, "", {}, nullptr, 400, "empty key", "пустой key"},
      {"GET",
       mp + "no-such-upload?key=" + key,
       "",
       {},
       [&] {
         // An upload the store doesn't know gets no status of its own, such as 404; it is answered
         // 500 like other failures of this call.
         EXPECT_CALL(up, GetUploadedParts(_, key, "no-such-upload"))
             .WillOnce(Return(pkg::Fail(pkg::Error("NoSuchUpload"))));
       },
       500,
       "error getting uploaded parts",
       "ошибка при получении uploaded parts"},
      {"GET",
       mp + id + "/abc?key=" + key,
       "",
       {},
       nullptr,
       400,
       "incorrect partNumber",
       "некорректный partNumber"},
      {"GET",
       mp + id + "/1.5?key=" + key,
       "",
       {},
       nullptr,
       400,
       "incorrect partNumber",
       "некорректный partNumber"},
      {"GET",
       mp + id + "/99999999999999999999?key=" + key,
       "",
       {},
       nullptr,
       400,
       "incorrect partNumber",
       "некорректный partNumber"},
      {"GET", mp + id + "/1", "", {}, nullptr, 400, "empty key", "пустой key"},
      {"GET",
       mp + id + "/2?key=" + key,
       "",
       {},
       [&] {
         // The "2" of the path arrives as the integer 2. The values refused in the rows above
         // don't get this far: "abc" and "1.5" aren't integers, and the long run of nines exceeds
         // 64 bits.
         EXPECT_CALL(up, PrepareUploadPart(_, key, id, 2))
             .WillOnce(Return(pkg::Fail(pkg::Error("cannot sign"))));
       },
       500,
       "error creating presigned url for part",
       "ошибка при создании presigned url для части"},
      // Part numbers that are integers are the store's to judge.
      {"GET", mp + id + "/0?key=" + key, "", {}, signs(key, 0), 200, "", ""},
      {"GET", mp + id + "/-3?key=" + key, "", {}, signs(key, -3), 200, "", ""},
      {"GET", mp + id + "/+4?key=" + key, "", {}, signs(key, 4), 200, "", ""},
      {"GET", mp + id + "/1?key=%zz%", "", {}, signs(_, 1), 200, "", ""},
      {"POST",
       mp + id + "/complete?record_id=xyz",
       "",
       {},
       nullptr,
       400,
       "wrong recordID",
       "неправильный recordID"},
      {"POST", mp + id + "/complete", "", {}, nullptr, 400, "empty key", "пустой key"},
      {"POST",
       mp + id + "/complete?key=" + key,
       not_json,
       {{"Content-Type", "application/json"}},
       nullptr,
       400,
       "incorrect request body",
       "некорректное тело запроса"},
      {"POST",
       mp + id + "/complete?key=" + key,
       "{\"parts\":[{\"PartNumber\":\"1\"}]}",
       {{"Content-Type", "application/json"}},
       nullptr,
       400,
       "incorrect request body",
       "некорректное тело запроса"},
      {"POST",
       mp + id + "/complete?key=" + key,
       "",
       {},
       [&] {
         // An empty body means an empty list of parts, which is passed on and left to the service
         // to refuse. The rows before also fix an order of checks: with a bad record_id and no
         // key, the answer is about the recordID.
         EXPECT_CALL(up, CompleteMultipartUpload(_, key, id, IsEmpty()))
             .WillOnce(Return(pkg::Fail(pkg::Error("MalformedXML"))));
       },
       500,
       "error completing multipart upload",
       "ошибка при завершении multipart upload"},
      {"DELETE", mp + id, "", {}, nullptr, 400, "empty key", "пустой key"},
      // A failed abort is logged and answered 200 all the same.
      {"DELETE",
       mp + id + "?key=" + key,
       "",
       {},
       [&] {
         EXPECT_CALL(up, AbortMultipartUpload(_, key, id))
             .WillOnce(Return(pkg::Fail(pkg::Error("store down"))));
       },
       200,
       "",
       ""},
  };
  for (const Case& k : cases) {
    // The empty string stands for a request without an Accept-Language header.
    for (const char* lang : {"en-EN", "en-US", ""}) {
      SCOPED_TRACE(k.method + " " + k.target + " [" + lang + "]");
      // A copy for each round, so that the language header of one round doesn't stay for the next.
      Fields fields = k.fields;
      if (*lang) fields.emplace_back("Accept-Language", lang);
      // Set anew in each round: WillOnce is used up by one request, and the mock is verified and
      // cleared at the end of the round.
      if (k.expect) k.expect();
      auto r = s.Do(k.method, k.target, fields, k.body);
      EXPECT_EQ(r.status, k.status) << r.body;
      if (!k.en.empty()) {
        // Only the exact value "en-EN" selects English; "en-US" and a missing header both get the
        // Russian text.
        EXPECT_EQ(r.body, ErrorBody(k.status, std::string(lang) == "en-EN" ? k.en : k.ru));
      }
      ::testing::Mock::VerifyAndClearExpectations(&up);
    }
  }
}

// What the routes answer with the upload service's results.
TEST(UploadRoutesTest, AnswerShapes) {
  // One service serves all the requests below. Their expectations don't interfere, since each is
  // on a different method of the mock.
  InProcessService s;
  auto& up = s.uploader();
  const Fields json = {{"Content-Type", "application/json"}};
  const std::string mp = "/v2/uppy/s3/multipart/";

  EXPECT_CALL(up, GeneratePresignedURL(_, "video.MOV"))
      .WillOnce(Return(domain::PresignedUpload{boost::urls::url("http://store/b/k?X=1"), "k"}));
  auto r = s.Do("POST", "/v1/uploader/generate-presigned-url",
                {{"Content-Type", "application/x-www-form-urlencoded"}}, "filename=Talk.MOV");
  EXPECT_EQ(r.status, 200);
  // Bodies are compared byte for byte, including the newline that ends a JSON answer.
  EXPECT_EQ(r.body, "{\"presigned_url\":\"http://store/b/k?X=1\",\"object_path\":\"k\"}\n");

  // Member names bind in any letter case; unknown members are ignored.
  EXPECT_CALL(up, GenerateNonMultipartPresignedURL(_, "a.webm", "video/webm"))
      .WillOnce(Return(std::string("http://store/b/a")));
  r = s.Do("POST", "/v2/uppy/sign-s3", json,
           "{\"Filename\":\"a.webm\",\"TYPE\":\"video/webm\",\"x\":[1]}");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"url\":\"http://store/b/a\",\"method\":\"PUT\"}\n");

  // Metadata arrives as a map of strings; the row with {"a":1} in the test above shows a number
  // being refused.
  EXPECT_CALL(up, CreateMultipartUpload(_, "talk.mp4", "video/mp4",
                                        std::map<std::string, std::string>{{"a", "b"}}))
      .WillOnce(Return(domain::MultipartUpload{"u-1", "uploaded-1/video.mp4"}));
  r = s.Do("POST", "/v2/uppy/s3/multipart", json,
           "{\"filename\":\"talk.mp4\",\"type\":\"video/mp4\",\"metadata\":{\"a\":\"b\"}}");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"key\":\"uploaded-1/video.mp4\",\"uploadId\":\"u-1\"}\n");

  EXPECT_CALL(up, PrepareUploadPart(_, "k", "u-1", 3))
      .WillOnce(Return(domain::PresignedPart{"http://store/p", std::chrono::seconds(1800)}));
  r = s.Do("GET", mp + "u-1/3?key=k");
  EXPECT_EQ(r.status, 200);
  // The duration is written as a bare count of seconds: 1800, not a time of day or a string.
  EXPECT_EQ(r.body, "{\"url\":\"http://store/p\",\"expires\":1800}\n");

  // No parts yet: null.
  EXPECT_CALL(up, GetUploadedParts(_, "k", "u-1")).WillOnce(Return(std::vector<models::Part>{}));
  r = s.Do("GET", mp + "u-1?key=k");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "null\n");

  EXPECT_CALL(up, AbortMultipartUpload(_, "k", "u-1")).WillOnce(Return(pkg::Ok()));
  r = s.Do("DELETE", mp + "u-1?key=k");
  EXPECT_EQ(r.status, 200);
  // A successful abort has no body at all, not even the newline.
  EXPECT_EQ(r.body, "");
}

// What a completion makes of the completed object: a new recording of the
// caller, or a further file of the recording `record_id` that only its
// moderators may add; how each step's failure is answered; the audit report
// of the change, whose failure changes no answer.
TEST(UploadRoutesTest, CompletionRegistersTheRecording) {
  // The two IDs differ, so the answer shows whether the file went to the given record or to a new
  // one.
  const std::string record = "1a2b3c4d-5e6f-4a7b-8c9d-0e1f2a3b4c5d";
  const std::string made = "9f8e7d6c-5b4a-4392-8170-6f5e4d3c2b1a";
  const std::string target = "/v2/uppy/s3/multipart/u-1/complete?key=uploaded-1/video.mp4";
  // The ETag keeps its own quotes: after JSON decoding the value is "e1" with the quotes included,
  // as the check of the parts below expects. The lower-case member names bind as well.
  const std::string body = "{\"parts\":[{\"etag\":\"\\\"e1\\\"\",\"partnumber\":1}]}";
  // The audit expectation below relies on these: the first address of X-Forwarded-For is reported
  // as the client's, and the user agent is passed along under a lower-case name.
  const Fields fields = {{"Content-Type", "application/json"},
                         {"X-Forwarded-For", "10.0.0.1, 10.0.0.2"},
                         {"User-Agent", "routes-test"},
                         {"Accept-Language", "en-EN"}};
  const pkg::Uuid user = *pkg::Uuid::Parse(InProcessService::kUser);
  models::Record moderated;
  moderated.ID = *pkg::Uuid::Parse(record);
  // The caller has to stay last in this list, because the loop below looks at back() to tell
  // whether adding the file is allowed.
  moderated.Moderators = {"00000000-1111-4222-8333-444444444444", InProcessService::kUser};
  // Keeps the ID of moderated, so one lookup expectation fits both records. The caller owns this
  // one but isn't among its moderators, which must lead to 403.
  models::Record owned = moderated;
  owned.UserID = user;
  owned.Moderators = {"00000000-1111-4222-8333-444444444444"};
  // kCreate and kAdd choose the mocked call that fails; a failing lookup is set up through an
  // empty looked_up.
  enum class Step { kNone, kCreate, kLookUp, kAdd };
  struct Case {
    const char* what;
    // Decides whether record_id is added to the request, and so whether a lookup or a creation is
    // expected.
    bool with_record;
    std::optional<models::Record> looked_up;  // nullopt: the lookup fails
    Step fails;                               // the step that fails
    bool audit_fails;
    int status;
    std::string answer;
  } cases[] = {
      {"new recording", false, {}, Step::kNone, false, 200, "{\"record_id\":\"" + made + "\"}\n"},
      {"new recording, audit down",
       false,
       {},
       Step::kNone,
       true,
       200,
       "{\"record_id\":\"" + made + "\"}\n"},
      {"new recording refused",
       false,
       {},
       Step::kCreate,
       false,
       500,
       ErrorBody(500, "error completing multipart upload")},
      {"moderator adds a file", true, moderated, Step::kNone, false, 200,
       "{\"record_id\":\"" + record + "\"}\n"},
      {"owner, not a moderator", true, owned, Step::kNone, false, 403,
       ErrorBody(403, "error completing multipart upload")},
      {"record not found", true, std::nullopt, Step::kLookUp, false, 403,
       ErrorBody(403, "error completing multipart upload")},
      {"adding refused", true, moderated, Step::kAdd, false, 403,
       ErrorBody(403, "error completing multipart upload")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new service for each case: its mocks are verified when it is destroyed at the end of the
    // round, and no expectation carries over.
    InProcessService s;
    // Expected in every case, including those answered 403 or 500: a caller who may not add to the
    // record still has the upload completed in the store. An action with a body is used instead of
    // Return so that the bound parts can be checked.
    EXPECT_CALL(s.uploader(), CompleteMultipartUpload(_, "uploaded-1/video.mp4", "u-1", _))
        .WillOnce([](const pkg::Context&, std::string_view, std::string_view,
                     const std::vector<models::CompletedPart>& parts)
                      -> pkg::Result<domain::CompletedUpload> {
          EXPECT_EQ(parts.size(), 1u);
          // EXPECT_EQ doesn't stop the function, so the index needs its own guard.
          if (!parts.empty()) {
            EXPECT_EQ(parts[0].ETag, "\"e1\"");
            EXPECT_EQ(parts[0].PartNumber, 1);
          }
          // The key and file name given here are the ones the creation or the adding below must
          // receive.
          return domain::CompletedUpload{"uploaded-1/video.mp4", "video.mp4"};
        });
    if (c.with_record) {
      if (c.looked_up) {
        EXPECT_CALL(s.catalogue(), GetRecordByID(_, moderated.ID)).WillOnce(Return(*c.looked_up));
      } else {
        // Even a NotFound from the catalogue is answered 403, the same as for a caller who isn't a
        // moderator.
        EXPECT_CALL(s.catalogue(), GetRecordByID(_, moderated.ID))
            .WillOnce(Return(pkg::Fail("rpc error: code = NotFound desc = record not found")));
      }
      // For the owner who isn't a moderator, back() is the other ID, so no call to AddRecordFile
      // is set up.
      if (c.looked_up && c.looked_up->Moderators.back() == InProcessService::kUser) {
        auto& add = EXPECT_CALL(s.download_stuff(),
                                AddRecordFile(_, record, "uploaded-1/video.mp4", "video.mp4"));
        // EXPECT_CALL yields a reference to the expectation, which lets the action be chosen
        // afterwards. A failure here gives 403, while a failed creation gives 500.
        if (c.fails == Step::kAdd) {
          add.WillOnce(Return(pkg::Fail("rpc error: code = Internal desc = boom")));
        } else {
          add.WillOnce(Return(moderated.ID));
        }
      }
    } else {
      // The owner of a new recording is the user of the token; the request itself names none.
      auto& create = EXPECT_CALL(s.download_stuff(),
                                 CreateRecord(_, user, "uploaded-1/video.mp4", "video.mp4"));
      if (c.fails == Step::kCreate) {
        create.WillOnce(Return(pkg::Fail("rpc error: code = Internal desc = boom")));
      } else {
        create.WillOnce(Return(*pkg::Uuid::Parse(made)));
      }
    }
    // The audit report is expected only after success. When it fails, the status and body stay
    // those of a successful completion.
    if (c.status == 200) {
      // The payload carries this same ID twice, as record_id and as url.
      const std::string id = c.with_record ? record : made;
      EXPECT_CALL(s.audit(), SendAuditMessage(
                                 _, "vido_record_uploaded",
                                 "{\"record_id\":\"" + id + "\",\"url\":\"" + id + "\"}",
                                 ::testing::Contains(::testing::Pair("user-agent", "routes-test")),
                                 InProcessService::kUser, "10.0.0.1"))
          .WillOnce(Return(c.audit_fails ? pkg::Status(pkg::Fail("rpc error: code = Unavailable"))
                                         : pkg::Ok()));
    }
    // Joined with "&" because the target already has a query with the key.
    const std::string t = c.with_record ? target + "&record_id=" + record : target;
    auto r = s.Do("POST", t, fields, body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.body, c.answer);
  }
}

}  // namespace
}  // namespace vexa::uploader
