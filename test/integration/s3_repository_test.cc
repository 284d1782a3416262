// The repository, the two storage clients and the readiness probe against the
// real S3 server started by scripts/s3-server (see that script for the
// S3_TEST_* variables). Skipped when the variables are absent.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <spanstream>
#include <sstream>
#include <thread>

#include "configs/config.h"
#include "internal/api/domain/uploader/interactor.h"
#include "internal/api/repositories/s3/health.h"
#include "internal/api/repositories/s3/init.h"
#include "internal/api/repositories/s3/repository.h"
#include "pkg/core/uuid.h"
#include "test/support/s3_env.h"

namespace {

using namespace std::chrono_literals;
using repositories::s3::Client;

using Env = testsupport::S3TestEnv;

// A plain HTTP request outside our client: what a browser does with a presigned URL.
struct HttpAnswer {
  long status = 0;
  std::string body;
};

size_t Collect(char* d, size_t s, size_t n, void* u) {
  static_cast<std::string*>(u)->append(d, s * n);
  return s * n;
}

HttpAnswer Send(const std::string& method, const std::string& url, const std::string& body,
                const std::vector<std::string>& headers = {}) {
  CURL* c = curl_easy_init();
  HttpAnswer a;
  curl_slist* list = nullptr;
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
  list = curl_slist_append(list, "Expect:");
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
  if (method == "PUT") {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &a.body);
  if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &a.status);
  curl_slist_free_all(list);
  curl_easy_cleanup(c);
  return a;
}

class S3Integration : public ::testing::Test {
 protected:
  void SetUp() override {
    auto env = testsupport::ReadS3TestEnv();
    if (!env) GTEST_SKIP() << "S3_TEST_ENDPOINT and friends are not set; run scripts/test";
    env_ = *env;
    s3_.Host = env_.endpoint;
    s3_.AccessKey = env_.access_key;
    s3_.SecretKey = env_.secret_key;
    s3_.BucketName = env_.bucket;
    auto clients = repositories::s3::InitS3Client(true, s3_);
    ASSERT_TRUE(clients.has_value()) << clients.error().Text();
    clients_ = *clients;
    repo_ = repositories::s3::NewS3Repository(
        configs::New(), clients_.s3Client, clients_.s3ClientV2, env_.bucket, pkg::logger::Logger());
    prefix_ = "it-" + pkg::NewUuidString() + "/";
  }

  // Uploads `data` under `key` through the repository.
  void Put(const std::string& key, std::string_view data) {
    std::ispanstream in(std::span<const char>(data.data(), data.size()));
    auto st = repo_->UploadFile(ctx_, in, key, static_cast<int64_t>(data.size()));
    ASSERT_TRUE(st.has_value()) << st.error().Text();
  }

  std::vector<std::string> Keys(const std::string& prefix) {
    auto all = clients_.s3Client->ListAllObjects(ctx_, env_.bucket, prefix);
    EXPECT_TRUE(all.has_value());
    std::vector<std::string> keys;
    if (all) {
      for (const auto& o : *all) keys.push_back(o.key);
    }
    return keys;
  }

  Env env_;
  pkg::config::S3 s3_;
  repositories::s3::Clients clients_;
  std::shared_ptr<repositories::S3Repository> repo_;
  std::string prefix_;
  pkg::Context ctx_ = pkg::Context::Background();
};

TEST_F(S3Integration, StartupFailsWithExactTexts) {
  pkg::config::S3 missing = s3_;
  missing.BucketName = "no-such-bucket-" + pkg::NewUuidString().substr(0, 8);
  auto r = repositories::s3::InitS3Client(true, missing);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "bucket " + missing.BucketName + " does not exists");

  pkg::config::S3 wrong = s3_;
  wrong.SecretKey = "not-the-secret";
  r = repositories::s3::InitS3Client(true, wrong);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "AccessDenied: Access Denied.");

  pkg::config::S3 malformed = s3_;
  malformed.Host = "http://" + s3_.Host;
  r = repositories::s3::InitS3Client(true, malformed);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(),
            "invalid endpoint \"" + malformed.Host + "\": must not have a scheme");
}

TEST_F(S3Integration, SecondClientAddressing) {
  // Virtual-host style for the second client unless path style is forced;
  // the first client stays path style for a non-AWS endpoint either way.
  pkg::config::S3 byname = s3_;
  byname.Host = "localhost:" + env_.endpoint.substr(env_.endpoint.rfind(':') + 1);
  auto vhost = repositories::s3::InitS3Client(false, byname);
  ASSERT_TRUE(vhost.has_value()) << vhost.error().Text();
  auto path = repositories::s3::InitS3Client(true, byname);
  ASSERT_TRUE(path.has_value()) << path.error().Text();
  std::string v2 = vhost->s3ClientV2->PresignPutObject(env_.bucket, "k", 60s, "video/mp4");
  EXPECT_TRUE(v2.starts_with("http://" + env_.bucket + ".localhost:")) << v2;
  std::string p2 = path->s3ClientV2->PresignPutObject(env_.bucket, "k", 60s, "video/mp4");
  EXPECT_TRUE(p2.starts_with("http://localhost:")) << p2;
  EXPECT_TRUE(
      vhost->s3Client->PresignPutObject(env_.bucket, "k", 60s).starts_with("http://localhost:"));
  // The store accepts uploads through both forms.
  EXPECT_EQ(Send("PUT", v2, "x", {"Content-Type: video/mp4"}).status, 200);
  EXPECT_EQ(Send("PUT", p2, "x", {"Content-Type: video/mp4"}).status, 200);
  EXPECT_TRUE(clients_.s3Client->DeleteObject(ctx_, env_.bucket, "k").has_value());
}

TEST_F(S3Integration, UploadGetRemove) {
  const std::string key = prefix_ + "channels/c/logo/original.webp";
  Put(key, "RIFF....WEBPVP8 data");
  auto stat = clients_.s3Client->StatObject(ctx_, env_.bucket, key);
  ASSERT_TRUE(stat.has_value());
  EXPECT_EQ(stat->size, 20);
  EXPECT_EQ(stat->content_type, "application/octet-stream");

  auto obj = repo_->GetObject(ctx_, key);
  ASSERT_TRUE(obj.has_value()) << obj.error().Text();
  std::stringstream got;
  got << (*obj)->rdbuf();
  EXPECT_EQ(got.str(), "RIFF....WEBPVP8 data");

  ASSERT_TRUE(repo_->RemoveFile(ctx_, key).has_value());
  auto gone = repo_->GetObject(ctx_, key);
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(gone.error().Is(repositories::ErrNotFound()));
  EXPECT_TRUE(gone.error().Text().ends_with(": not found")) << gone.error().Text();
  EXPECT_TRUE(gone.error().Text().starts_with("NoSuchKey: ")) << gone.error().Text();
  // Deleting a missing key succeeds, as the store answers 204.
  EXPECT_TRUE(repo_->RemoveFile(ctx_, key).has_value());
}

TEST_F(S3Integration, AwkwardKeysRoundTrip) {
  const std::vector<std::string> keys = {prefix_ + "dir with space/a+b=c%d~e.webp",
                                         prefix_ + "ключ/файл.webp", prefix_ + "a//b",
                                         prefix_ + "q?x#y&z", prefix_ + "a/../b"};
  for (const auto& k : keys) Put(k, k);
  auto listed = Keys(prefix_);
  std::vector<std::string> sorted = keys;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(listed, sorted);
  for (const auto& k : keys) {
    auto body = clients_.s3Client->GetObject(ctx_, env_.bucket, k);
    ASSERT_TRUE(body.has_value()) << k << ": " << body.error().error.Text();
    EXPECT_EQ(*body, k);
  }
  ASSERT_TRUE(repo_->RemoveFiles(ctx_, prefix_).has_value());
  EXPECT_TRUE(Keys(prefix_).empty());
}

TEST_F(S3Integration, RemoveFilesByTextPrefix) {
  for (std::string k : {"ch/logo/original.webp", "ch/logo/32.webp", "ch/logo-old/64.webp",
                        "ch/logos/x.webp", "ch/banner/148.webp"}) {
    Put(prefix_ + k, "x");
  }
  Put(prefix_ + "ch/size/a", "12345");
  Put(prefix_ + "ch/size/b/", "");
  Put(prefix_ + "ch/size/c", "123");
  EXPECT_EQ(repo_->GetRecordSize(ctx_, prefix_ + "ch/size"), 8);

  // No "/" is added: the sibling folders with the same leading text go too.
  ASSERT_TRUE(repo_->RemoveFiles(ctx_, prefix_ + "ch/logo").has_value());
  auto left = Keys(prefix_);
  EXPECT_EQ(left, (std::vector<std::string>{prefix_ + "ch/banner/148.webp", prefix_ + "ch/size/a",
                                            prefix_ + "ch/size/b/", prefix_ + "ch/size/c"}));
  // Nothing under the prefix: success without deleting anything.
  EXPECT_TRUE(repo_->RemoveFiles(ctx_, prefix_ + "nothing-here/").has_value());
  EXPECT_FALSE(repo_->RemoveFiles(ctx_, "").has_value());
  ASSERT_TRUE(repo_->RemoveFiles(ctx_, prefix_).has_value());
}

TEST_F(S3Integration, PresignedPutContentTypes) {
  // Content type bound: another type is refused, the same one accepted.
  const std::string typed_key = prefix_ + "typed.mp4";
  auto typed = repo_->GenerateNonMultipartPresignedURL(ctx_, typed_key, "video/mp4");
  ASSERT_TRUE(typed.has_value());
  auto refused = Send("PUT", *typed, "data", {"Content-Type: video/webm"});
  EXPECT_EQ(refused.status, 403);
  EXPECT_NE(refused.body.find("SignatureDoesNotMatch"), std::string::npos) << refused.body;
  EXPECT_EQ(Send("PUT", *typed, "data", {"Content-Type: video/mp4"}).status, 200);
  auto stat = clients_.s3Client->StatObject(ctx_, env_.bucket, typed_key);
  ASSERT_TRUE(stat.has_value());
  EXPECT_EQ(stat->content_type, "video/mp4");

  // No content type bound: any is accepted.
  auto plain = repo_->GeneratePresignedURL(ctx_, prefix_ + "plain.mp4");
  ASSERT_TRUE(plain.has_value());
  const std::string url(plain->buffer());
  EXPECT_EQ(Send("PUT", url, "a", {"Content-Type: text/plain"}).status, 200);
  EXPECT_EQ(Send("PUT", url, "b", {"Content-Type: video/quicktime"}).status, 200);
  ASSERT_TRUE(repo_->RemoveFiles(ctx_, prefix_).has_value());
}

TEST_F(S3Integration, MultipartUploadLifecycle) {
  const std::string key = prefix_ + "uploaded-1/video.mp4";
  auto id = repo_->CreateMultipartUpload(ctx_, key, "video/mp4", {{"name", "Clip.MP4"}});
  ASSERT_TRUE(id.has_value()) << id.error().Text();

  auto none = repo_->GetUploadedParts(ctx_, key, *id);
  ASSERT_TRUE(none.has_value()) << none.error().Text();
  EXPECT_TRUE(none->empty());

  // Part 1 must be at least 5 MiB; the last may be smaller.
  const std::string part1(5 * 1024 * 1024, 'a'), part2 = "tail";
  std::vector<models::CompletedPart> done;
  int64_t n = 1;
  for (const std::string* data : {&part1, &part2}) {
    auto signed_part = repo_->PrepareUploadPart(ctx_, key, *id, n);
    ASSERT_TRUE(signed_part.has_value());
    EXPECT_EQ(signed_part->expiry, 1800s);
    auto put = Send("PUT", signed_part->url, *data, {"Content-Type: application/octet-stream"});
    ASSERT_EQ(put.status, 200) << put.body;
    ++n;
  }
  auto parts = repo_->GetUploadedParts(ctx_, key, *id);
  ASSERT_TRUE(parts.has_value());
  ASSERT_EQ(parts->size(), 2u);
  EXPECT_EQ((*parts)[0].PartNumber, 1);
  EXPECT_EQ((*parts)[0].Size, static_cast<int64_t>(part1.size()));
  EXPECT_EQ((*parts)[1].PartNumber, 2);
  EXPECT_TRUE((*parts)[1].ETag.has_value());
  EXPECT_TRUE((*parts)[1].LastModified.has_value());
  for (const auto& p : *parts) done.push_back({.ETag = p.ETag, .PartNumber = p.PartNumber});

  auto location = repo_->CompleteMultipartUpload(ctx_, key, *id, done);
  ASSERT_TRUE(location.has_value()) << location.error().Text();
  EXPECT_NE(location->find(key.substr(key.rfind('/') + 1)), std::string::npos) << *location;
  auto stat = clients_.s3Client->StatObject(ctx_, env_.bucket, key);
  ASSERT_TRUE(stat.has_value());
  EXPECT_EQ(stat->size, static_cast<int64_t>(part1.size() + part2.size()));
  EXPECT_EQ(stat->content_type, "video/mp4");
  EXPECT_EQ(stat->metadata["name"], "Clip.MP4");

  // Unknown uploads: the store's errors come back unchanged.
  auto unknown = repo_->CompleteMultipartUpload(ctx_, key, "no-such-upload", done);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_TRUE(unknown.error().Text().starts_with("NoSuchUpload: ")) << unknown.error().Text();
  auto abort_unknown = repo_->AbortMultipartUpload(ctx_, key, "no-such-upload");
  ASSERT_FALSE(abort_unknown.has_value());
  EXPECT_TRUE(abort_unknown.error().Text().starts_with("NoSuchUpload: "));
  ASSERT_TRUE(repo_->RemoveFiles(ctx_, prefix_).has_value());
}

TEST_F(S3Integration, AbortAndBadCompletion) {
  const std::string key = prefix_ + "aborted.webm";
  auto id = repo_->CreateMultipartUpload(ctx_, key, "", {});
  ASSERT_TRUE(id.has_value());
  auto wrong =
      repo_->CompleteMultipartUpload(ctx_, key, *id, {{.ETag = "\"nope\"", .PartNumber = 1}});
  ASSERT_FALSE(wrong.has_value());
  EXPECT_TRUE(wrong.error().Text().starts_with("InvalidPart: ")) << wrong.error().Text();
  auto empty = repo_->CompleteMultipartUpload(ctx_, key, *id, {});
  ASSERT_FALSE(empty.has_value());
  EXPECT_TRUE(empty.error().Text().starts_with("MalformedXML")) << empty.error().Text();
  EXPECT_TRUE(repo_->AbortMultipartUpload(ctx_, key, *id).has_value());
  auto gone = repo_->GetUploadedParts(ctx_, key, *id);
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(gone.error().Text().starts_with("NoSuchUpload")) << gone.error().Text();
  // Metadata that would inject headers is refused before any request.
  auto injected = repo_->CreateMultipartUpload(ctx_, key, "video/mp4",
                                               {{"name", "a\r\nx-amz-acl: public-read"}});
  ASSERT_FALSE(injected.has_value());
  EXPECT_NE(injected.error().Text().find("line break"), std::string::npos);
}

TEST_F(S3Integration, ListPartsAcrossPages) {
  // The repository leaves the page size to the store; the test server pages
  // by S3_TEST_PARTS_PAGE parts, so a few more parts than that span pages.
  if (env_.parts_page > 20) {
    GTEST_SKIP() << "the server's ListParts page (" << env_.parts_page
                 << ") is too large; start it with S3_SERVER_MAX_PARTS_LISTING=2";
  }
  const std::string key = prefix_ + "many.mkv";
  auto id = repo_->CreateMultipartUpload(ctx_, key, "video/x-matroska", {});
  ASSERT_TRUE(id.has_value());
  const int total = 2 * env_.parts_page + 1;
  // Stored out of order; the listing comes back by part number.
  for (int n = total; n >= 1; --n) {
    auto etag = clients_.s3ClientV2->UploadPart(ctx_, env_.bucket, key, *id, n, "p");
    ASSERT_TRUE(etag.has_value()) << etag.error().error.Text();
  }
  auto first = clients_.s3ClientV2->ListParts(ctx_, env_.bucket, key, *id, 0);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->parts.size(), static_cast<size_t>(env_.parts_page));
  EXPECT_TRUE(first->is_truncated);

  auto parts = repo_->GetUploadedParts(ctx_, key, *id);
  ASSERT_TRUE(parts.has_value()) << parts.error().Text();
  ASSERT_EQ(parts->size(), static_cast<size_t>(total));
  for (int i = 0; i < total; ++i) EXPECT_EQ((*parts)[i].PartNumber, i + 1);
  EXPECT_TRUE(repo_->AbortMultipartUpload(ctx_, key, *id).has_value());
}

// A stream that makes data slowly and cannot be rewound.
class SlowStream : public std::streambuf {
 public:
  explicit SlowStream(int64_t size) : left_(size) {}

 protected:
  int_type underflow() override {
    if (left_ <= 0) return traits_type::eof();
    std::this_thread::sleep_for(2ms);
    size_t n = std::min<int64_t>(left_, sizeof buf_);
    std::fill_n(buf_, n, 'z');
    left_ -= static_cast<int64_t>(n);
    setg(buf_, buf_, buf_ + n);
    return traits_type::to_int_type(buf_[0]);
  }

 private:
  int64_t left_;
  char buf_[16 * 1024];
};

TEST_F(S3Integration, CancelledContextAbortsUploadPromptly) {
  const int64_t size = 256LL * 1024 * 1024;  // some 30 s at this stream's pace
  SlowStream buf(size);
  std::istream in(&buf);
  auto [ctx, cancel] = ctx_.WithCancel();
  auto started = std::chrono::steady_clock::now();
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(300ms);
    cancel();
  });
  auto st = repo_->UploadFile(ctx, in, prefix_ + "cancelled.bin", size);
  auto took = std::chrono::steady_clock::now() - started;
  canceller.join();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Text().ends_with(": context canceled")) << st.error().Text();
  EXPECT_LT(took, 2s);
  EXPECT_TRUE(Keys(prefix_).empty());

  // A deadline ends the upload the same way.
  SlowStream buf2(size);
  std::istream in2(&buf2);
  auto limited = ctx_.WithTimeout(300ms);
  started = std::chrono::steady_clock::now();
  st = repo_->UploadFile(limited, in2, prefix_ + "expired.bin", size);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Text().ends_with(": context deadline exceeded")) << st.error().Text();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
}

TEST_F(S3Integration, MultipartFollowsCallerCancellation) {
  // A caller that hung up cancels the multipart steps like every other call.
  const std::string key = prefix_ + "hung-up.mov";
  auto live = repo_->CreateMultipartUpload(ctx_, key, "video/quicktime", {});
  ASSERT_TRUE(live.has_value()) << live.error().Text();
  auto [ctx, cancel] = ctx_.WithCancel();
  cancel();
  auto canceled = [](const pkg::Error& e) { return e.Text().ends_with(": context canceled"); };
  auto id = repo_->CreateMultipartUpload(ctx, key, "video/quicktime", {});
  ASSERT_FALSE(id.has_value());
  EXPECT_TRUE(canceled(id.error())) << id.error().Text();
  auto parts = repo_->GetUploadedParts(ctx, key, *live);
  ASSERT_FALSE(parts.has_value());
  EXPECT_TRUE(canceled(parts.error())) << parts.error().Text();
  auto done = repo_->CompleteMultipartUpload(ctx, key, *live, {{.ETag = "\"e\"", .PartNumber = 1}});
  ASSERT_FALSE(done.has_value());
  EXPECT_TRUE(canceled(done.error())) << done.error().Text();
  auto aborted = repo_->AbortMultipartUpload(ctx, key, *live);
  ASSERT_FALSE(aborted.has_value());
  EXPECT_TRUE(canceled(aborted.error())) << aborted.error().Text();
  // Nothing was sent: the upload is still there for a caller that stays.
  EXPECT_TRUE(repo_->AbortMultipartUpload(ctx_, key, *live).has_value());
}

TEST_F(S3Integration, ReadinessWithStoreUp) {
  auto health =
      repositories::s3::NewS3HealthCheckService(clients_.s3Client, "FAIL", pkg::logger::Logger());
  EXPECT_EQ(health->Name(), "S3");
  EXPECT_EQ(health->ErrorStatus(), "FAIL");
  EXPECT_TRUE(health->Check().has_value());
  EXPECT_TRUE(health->Check().has_value());
}

TEST_F(S3Integration, KeyListingsStartAfterTheMarker) {
  // Objects and uploads in progress under this run's prefix, on both sides of
  // the marker; each listing holds only those after it, in key order, an
  // upload once for each upload under its key.
  for (const char* name : {"k1/video.mp4", "k2/video.mp4", "k3/video.mp3"})
    Put(prefix_ + name, "x");
  std::vector<std::pair<std::string, std::string>> uploads;
  for (const char* name : {"k1/video.mp4", "k2/video.mp4", "k2/video.mp4", "k4/video.mp4"}) {
    auto id = repo_->CreateMultipartUpload(ctx_, prefix_ + name, "video/mp4", {});
    ASSERT_TRUE(id.has_value()) << id.error().Text();
    uploads.emplace_back(prefix_ + name, *id);
  }
  auto objects = repo_->ListObjectKeys(ctx_, prefix_, prefix_ + "k1/video.mp4");
  ASSERT_TRUE(objects.has_value()) << objects.error().Text();
  EXPECT_EQ(*objects,
            (std::vector<std::string>{prefix_ + "k2/video.mp4", prefix_ + "k3/video.mp3"}));
  auto in_progress = repo_->ListMultipartUploadKeys(ctx_, prefix_, prefix_ + "k1/video.mp4");
  ASSERT_TRUE(in_progress.has_value()) << in_progress.error().Text();
  EXPECT_EQ(*in_progress,
            (std::vector<std::string>{prefix_ + "k2/video.mp4", prefix_ + "k2/video.mp4",
                                      prefix_ + "k4/video.mp4"}));
  auto none = repo_->ListMultipartUploadKeys(ctx_, prefix_, prefix_ + "k5");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  for (const auto& [key, id] : uploads) {
    EXPECT_TRUE(repo_->AbortMultipartUpload(ctx_, key, id).has_value());
  }
  EXPECT_TRUE(repo_->RemoveFiles(ctx_, prefix_).has_value());
}

TEST_F(S3Integration, UploadSessionKeysAreUnique) {
  // A second of its own for this run (keys hold nothing else), far from
  // other runs and ahead of every real key, since a restart counts every
  // key from its clock on as taken.
  const int64_t second =
      4000000000 + static_cast<int64_t>(std::hash<std::string>{}(prefix_) % 100000000) * 4;
  auto key_at = [](int64_t s) { return "uploaded-" + std::to_string(s) + "/video.mp4"; };
  auto first_run = domain::uploader::NewInteractor(
      pkg::logger::Logger(), repo_, domain::uploader::KeyForm::kSeconds, [=] { return second; });
  // Two uploads in the same second with the same extension get distinct keys.
  auto a = first_run->CreateMultipartUpload(ctx_, "a.mp4", "video/mp4", {});
  auto b = first_run->CreateMultipartUpload(ctx_, "b.MP4", "video/mp4", {});
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(a->key, key_at(second));
  EXPECT_EQ(b->key, key_at(second + 1));
  // The first stays in progress; the second completes into an object.
  auto client = clients_.s3ClientV2;
  auto etag = client->UploadPart(ctx_, env_.bucket, b->key, b->upload_id, 1, "recording");
  ASSERT_TRUE(etag.has_value()) << etag.error().error.Text();
  auto done = first_run->CompleteMultipartUpload(ctx_, b->key, b->upload_id,
                                                 {{.ETag = *etag, .PartNumber = 1}});
  ASSERT_TRUE(done.has_value()) << done.error().Text();

  // A restart knows nothing of what it handed out: the store tells it.
  auto restarted = domain::uploader::NewInteractor(
      pkg::logger::Logger(), repo_, domain::uploader::KeyForm::kSeconds, [=] { return second; });
  // Its first key follows the earlier ones (second + 2, or a little later
  // when the check after the create gives a key up: seen once with the store
  // under heavy load), and its next one follows that.
  auto c = restarted->CreateMultipartUpload(ctx_, "c.mp4", "video/mp4", {});
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  const int64_t c_second = std::stoll(c->key.substr(9, c->key.find('/') - 9));
  EXPECT_TRUE(c_second >= second + 2 && c_second <= second + 4) << c->key;
  auto signed_put = restarted->GeneratePresignedURL(ctx_, "d.mp4");
  ASSERT_TRUE(signed_put.has_value()) << signed_put.error().Text();
  EXPECT_EQ(signed_put->key, key_at(c_second + 1));

  EXPECT_TRUE(first_run->AbortMultipartUpload(ctx_, a->key, a->upload_id).has_value());
  EXPECT_TRUE(restarted->AbortMultipartUpload(ctx_, c->key, c->upload_id).has_value());
  EXPECT_TRUE(repo_->RemoveFile(ctx_, b->key).has_value());
}

}  // namespace
