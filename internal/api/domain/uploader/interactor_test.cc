// The upload session service: extension checks, key form and uniqueness,
// error spellings, and what reaches the repository.
#include "internal/api/domain/uploader/interactor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "internal/api/domain/uploader/seconds_keys.h"
#include "internal/api/repositories/testing/recording_s3_repository.h"
#include "pkg/logger/testing/captured_log.h"

namespace domain::uploader {
namespace {

using repositories::testing::RecordingS3Repository;

using pkg::logger::testing::CapturedLog;

const pkg::Context kCtx = pkg::Context::Background();
// Every clock in these tests returns this value, so time stands still: the listing marker is
// always uploaded-1699999999, one second back, and any key with a later second comes from skipping
// used ones.
constexpr int64_t kNow = 1700000000;

// The extension runs from the last dot of the last path element and comes back in lower case with
// its dot: "archive.tar.gz" gives ".gz", while "old.clips/raw" gives nothing because its dot
// belongs to the folder. A name that is only ".mp4" counts as an extension, and a lone final dot
// yields ".", which is refused.
TEST(Extension, Table) {
  struct Case {
    std::string_view name, ext;
    bool accepted;
  } cases[] = {
      {"Clip.MP4", ".mp4", true},
      {"song.mp3", ".mp3", true},
      {"a.wav", ".wav", true},
      {"a.M4A", ".m4a", true},
      {"a.mov", ".mov", true},
      {"a.WebM", ".webm", true},
      {"a.mkv", ".mkv", true},
      {"archive.tar.gz", ".gz", false},
      {"movie", "", false},
      {"old.clips/raw", "", false},
      {"dir.x/clip.mp4", ".mp4", true},
      {"a.mpeg", ".mpeg", false},
      {"a.avi", ".avi", false},
      {"a.ogg", ".ogg", false},
      {".mp4", ".mp4", true},
      {"trailing.", ".", false},
      {"", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Extension(c.name), c.ext) << c.name;
    // Accepted gets what Extension returned, not the raw name, so "Clip.MP4" is judged as ".mp4".
    EXPECT_EQ(Accepted(Extension(c.name)), c.accepted) << c.name;
  }
}

TEST(Interactor, NamesNewObjects) {
  auto repo = std::make_shared<RecordingS3Repository>();
  CapturedLog log;
  auto svc = NewInteractor(log.logger(), repo, KeyForm::kSeconds, [] { return kNow; });

  auto single = svc->GeneratePresignedURL(kCtx, "Clip.MP4");
  ASSERT_TRUE(single.has_value());
  EXPECT_EQ(single->key, "uploaded-1700000000/video.mp4");
  EXPECT_EQ(single->url.buffer(), "http://store/b/uploaded-1700000000/video.mp4");

  // The clock has not moved and the second is still 1700000000: used seconds are counted per
  // extension, and .mp3 has none yet.
  auto typed = svc->GenerateNonMultipartPresignedURL(kCtx, "song.mp3", "audio/mpeg");
  ASSERT_TRUE(typed.has_value());
  EXPECT_EQ(*typed, "http://store/b/uploaded-1700000000/video.mp3");

  // The single metadata pair appears as the final 1 in the recorded create call; tests that pass
  // {} expect 0 there.
  auto multi = svc->CreateMultipartUpload(kCtx, "x.webm", "video/webm", {{"name", "x.webm"}});
  ASSERT_TRUE(multi.has_value());
  EXPECT_EQ(multi->upload_id, "upload-1");
  EXPECT_EQ(multi->key, "uploaded-1700000000/video.webm");

  // The keys taken at or after the current second are listed once, before
  // the first key; a multipart upload checks once started that it is alone.
  EXPECT_EQ(repo->Calls(),
            (std::vector<std::string>{
                "ListObjectKeys uploaded- uploaded-1699999999",
                "ListMultipartUploadKeys uploaded- uploaded-1699999999",
                "GeneratePresignedURL uploaded-1700000000/video.mp4",
                "GenerateNonMultipartPresignedURL uploaded-1700000000/video.mp3 audio/mpeg",
                "CreateMultipartUpload uploaded-1700000000/video.webm video/webm 1",
                "ListMultipartUploads uploaded-1700000000/video.webm"}));
  // The startup listing logs only when it finds keys at or after the current second, so an empty
  // store leaves the log empty.
  EXPECT_EQ(log.Text(), "");
}

TEST(Interactor, BadExtensionSpellingsAndLogs) {
  auto repo = std::make_shared<RecordingS3Repository>();
  CapturedLog log;
  auto svc = NewInteractor(log.logger(), repo, KeyForm::kSeconds, [] { return kNow; });

  // The exact wording is compared: this method answers "bad extention", the ones below "bad
  // extension". Only the latter are expected in the log.
  auto a = svc->GeneratePresignedURL(kCtx, "archive.tar.gz");
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(a.error().Text(), "bad extention '.gz'");
  EXPECT_EQ(log.Text(), "");  // not logged

  auto b = svc->GenerateNonMultipartPresignedURL(kCtx, "movie", "video/mp4");
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().Text(), "bad extension ''");
  // The dot sits in the folder name, so the extension is empty and the message shows an empty pair
  // of quotes.
  auto c = svc->CreateMultipartUpload(kCtx, "old.clips/raw", "video/mp4", {});
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().Text(), "bad extension ''");
  auto d = svc->CreateMultipartUpload(kCtx, "x.AVI", "video/mp4", {});
  EXPECT_EQ(d.error().Text(), "bad extension '.avi'");

  std::string logged = log.Text();
  EXPECT_NE(logged.find("\"level\":\"error\""), std::string::npos) << logged;
  EXPECT_NE(logged.find("bad extension ''"), std::string::npos) << logged;
  EXPECT_NE(logged.find("bad extension '.avi'"), std::string::npos) << logged;
  EXPECT_NE(logged.find("domain CreateMultipartUpload"), std::string::npos) << logged;
  // The extension is checked before a key is asked for, so even the two listings that precede a
  // first key are absent.
  EXPECT_TRUE(repo->Calls().empty());  // nothing reached the store
}

TEST(Interactor, PassesStepsThroughAndLogsFailures) {
  auto repo = std::make_shared<RecordingS3Repository>();
  CapturedLog log;
  auto svc = NewInteractor(log.logger(), repo, KeyForm::kSeconds, [] { return kNow; });
  const std::string key = "uploaded-1700000000/video.webm";

  auto parts = svc->GetUploadedParts(kCtx, key, "u");
  ASSERT_TRUE(parts.has_value());
  EXPECT_EQ(parts->size(), 1u);
  // Only the step methods run in this first half. None of them needs a new key, so the service has
  // still not listed the store when the failures begin.
  auto part = svc->PrepareUploadPart(kCtx, key, "u", 3);
  ASSERT_TRUE(part.has_value());
  EXPECT_EQ(part->expiry, std::chrono::seconds(1800));
  auto done = svc->CompleteMultipartUpload(kCtx, key, "u", {{.PartNumber = 1}});
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->key, key);
  // The file name is the last path element of the key, not the name the user uploaded.
  EXPECT_EQ(done->file_name, "video.webm");
  EXPECT_TRUE(svc->AbortMultipartUpload(kCtx, key, "u").has_value());
  EXPECT_TRUE(svc->RemoveFile(kCtx, key).has_value());
  EXPECT_EQ(log.Text(), "");

  // From here on the recording repository answers with this error, and the service must hand its
  // text on unchanged.
  repo->fail = pkg::Error("NoSuchUpload: The specified upload does not exist.");
  EXPECT_EQ(svc->GetUploadedParts(kCtx, key, "u").error().Text(), repo->fail->Text());
  EXPECT_EQ(svc->PrepareUploadPart(kCtx, key, "u", 1).error().Text(), repo->fail->Text());
  EXPECT_EQ(svc->CompleteMultipartUpload(kCtx, key, "u", {}).error().Text(), repo->fail->Text());
  EXPECT_EQ(svc->AbortMultipartUpload(kCtx, key, "u").error().Text(), repo->fail->Text());
  // No key has been issued yet, so this create already fails in the object listing that comes
  // before the first key, not in the repository's create call. The same holds for the
  // content-typed URL below.
  EXPECT_EQ(svc->CreateMultipartUpload(kCtx, "a.mp4", "", {}).error().Text(), repo->fail->Text());
  EXPECT_EQ(svc->GenerateNonMultipartPresignedURL(kCtx, "a.mp4", "").error().Text(),
            repo->fail->Text());
  std::string logged = log.Text();
  for (std::string op :
       {"GetUploadedParts", "PrepareUploadPart", "CompleteMultipartUpload", "AbortMultipartUpload",
        "CreateMultipartUpload", "GenerateNonMultipartPresignedURL"}) {
    // Each logging operation writes under its own logger name, "domain " followed by the method,
    // so a failure can be traced to the call that met it.
    EXPECT_NE(logged.find("\"logger\":\"domain " + op + "\""), std::string::npos) << op << logged;
  }
  // GeneratePresignedURL and RemoveFile return the failure without logging it.
  size_t lines = std::count(logged.begin(), logged.end(), '\n');
  EXPECT_FALSE(svc->GeneratePresignedURL(kCtx, "a.mp4").has_value());
  EXPECT_FALSE(svc->RemoveFile(kCtx, key).has_value());
  logged = log.Text();
  // Log entries are counted by their newlines; an equal count before and after the two calls shows
  // that neither added one.
  EXPECT_EQ(static_cast<size_t>(std::count(logged.begin(), logged.end(), '\n')), lines);
}

TEST(KeySeconds, ConcurrentUploadsGetDistinctKeys) {
  auto repo = std::make_shared<RecordingS3Repository>();
  auto svc = NewInteractor(pkg::logger::Logger(), repo, KeyForm::kSeconds, [] { return kNow; });
  std::mutex mu;
  std::set<std::string> keys;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Four threads ask 250 times each at one frozen second, so the seconds must run from
    // 1700000000 to 1700000999 without a repeat.
    threads.emplace_back([&] {
      for (int i = 0; i < 250; ++i) {
        auto r = svc->GeneratePresignedURL(kCtx, "a.mp4");
        // The lock is taken after the key was issued and guards only the set, so the threads still
        // compete inside the service.
        std::lock_guard lock(mu);
        keys.insert(r->key);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(keys.size(), 1000u);
  // All the seconds have ten digits, so string order is number order and the first entry is the
  // lowest second. It equals the clock because the store was empty.
  EXPECT_EQ(*keys.begin(), "uploaded-1700000000/video.mp4");
}

TEST(Interactor, KeysTakenByEarlierProcessesAreSkipped) {
  // An earlier run of the service left an object at the current second and
  // an upload in progress at the next: both are skipped, for every way of
  // naming a new object.
  const std::string at_now = "uploaded-1700000000/video.mp4";
  // The listings mark 1700000000 from the object and 1700000001 from the upload. The larger one
  // counts, and one past it gives free_key. Leaving out either listing would not be noticed for
  // the object alone, but it would for the upload.
  const std::string at_next = "uploaded-1700000001/video.mp4";
  const std::string free_key = "uploaded-1700000002/video.mp4";
  struct Case {
    std::string name;
    std::function<std::string(Interactor&)> create;  // the key issued
  } cases[] = {
      {"presigned PUT",
       [](Interactor& s) {
         auto r = s.GeneratePresignedURL(kCtx, "a.mp4");
         return r ? r->key : r.error().Text();
       }},
      {"content-typed presigned PUT",
       [](Interactor& s) {
         auto r = s.GenerateNonMultipartPresignedURL(kCtx, "a.mp4", "video/mp4");
         // This method returns only a URL, so the key is cut out from "uploaded-" to the end.
         return r ? r->substr(r->find("uploaded-")) : r.error().Text();
       }},
      {"multipart upload",
       [](Interactor& s) {
         auto r = s.CreateMultipartUpload(kCtx, "a.mp4", "video/mp4", {});
         return r ? r->key : r.error().Text();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs its own repository and service: a shared service would remember the key
    // issued for the previous case and go on to 1700000002 + 1.
    auto repo = std::make_shared<RecordingS3Repository>();
    repo->objects.insert(at_now);
    repo->uploads[at_next] = {"earlier-upload"};
    auto svc = NewInteractor(pkg::logger::Logger(), repo, KeyForm::kSeconds, [] { return kNow; });
    EXPECT_EQ(c.create(*svc), free_key);
  }
}

TEST(Interactor, KeyListingFailuresAreReturnedAndTriedAgain) {
  auto repo = std::make_shared<RecordingS3Repository>();
  repo->fail = pkg::Error("AccessDenied: Access Denied.");
  auto svc = NewInteractor(pkg::logger::Logger(), repo, KeyForm::kSeconds, [] { return kNow; });
  // The object listing fails first, so the upload listing is not tried and the service stays in
  // its unlisted state. That is why the second request repeats the same call instead of going on
  // without knowledge of the store.
  EXPECT_EQ(svc->GeneratePresignedURL(kCtx, "a.mp4").error().Text(), repo->fail->Text());
  EXPECT_EQ(svc->CreateMultipartUpload(kCtx, "a.mp4", "", {}).error().Text(), repo->fail->Text());
  // Nothing was signed or started.
  EXPECT_EQ(repo->Calls(), (std::vector<std::string>{
                               "ListObjectKeys uploaded- uploaded-1699999999",
                               "ListObjectKeys uploaded- uploaded-1699999999",
                           }));
  // Once the store answers, the next request lists and gets its key.
  repo->fail.reset();
  // This object appears only after the failures. Skipping its second proves that the store was
  // really listed again.
  repo->objects.insert("uploaded-1700000000/video.mp4");
  auto r = svc->GeneratePresignedURL(kCtx, "a.mp4");
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->key, "uploaded-1700000001/video.mp4");
}

TEST(Interactor, AnUploadStartedElsewhereUnderTheSameKeyGivesTheKeyUp) {
  // Another process hands out the same keys: right after this one listed the
  // store, it started uploads at the current second and the four after it.
  // This process sees the other upload under its key, aborts its own, lists
  // the store again and takes the first second past the other's keys.
  auto repo = std::make_shared<RecordingS3Repository>();
  int raced = 0;
  // The hook runs as part of a create, after the listings are done, which is the gap in which
  // another process can take the same second.
  repo->on_create = [&](const std::string&) {
    // Only the first create is raced; the second attempt must find itself alone.
    if (raced++ > 0) return;
    for (int s = 0; s < 5; ++s) {
      repo->uploads[SecondsKeyText(kNow + s, ".mp4")].push_back("other-process");
    }
  };
  auto svc = NewInteractor(pkg::logger::Logger(), repo, KeyForm::kSeconds, [] { return kNow; });
  auto r = svc->CreateMultipartUpload(kCtx, "a.mp4", "video/mp4", {});
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  // The second round of listings finds the other's uploads at 1700000000 to 1700000004, so the
  // next second is 1700000005. Without listing again, the service would try 1700000001 and collide
  // four more times.
  EXPECT_EQ(r->key, "uploaded-1700000005/video.mp4");
  EXPECT_EQ(repo->Calls(), (std::vector<std::string>{
                               "ListObjectKeys uploaded- uploaded-1699999999",
                               "ListMultipartUploadKeys uploaded- uploaded-1699999999",
                               "CreateMultipartUpload uploaded-1700000000/video.mp4 video/mp4 0",
                               "ListMultipartUploads uploaded-1700000000/video.mp4",
                               "AbortMultipartUpload uploaded-1700000000/video.mp4 upload-1",
                               "ListObjectKeys uploaded- uploaded-1699999999",
                               "ListMultipartUploadKeys uploaded- uploaded-1699999999",
                               "CreateMultipartUpload uploaded-1700000005/video.mp4 video/mp4 0",
                               "ListMultipartUploads uploaded-1700000005/video.mp4",
                           }));
  // The abort names upload-1, the service's own upload, so the other process's upload under the
  // same key survives.
  EXPECT_EQ(repo->uploads["uploaded-1700000000/video.mp4"],
            std::vector<std::string>{"other-process"});
}

TEST(Interactor, GivesUpAfterBoundedAttemptsWhenEveryKeyIsContended) {
  // A store where every started upload meets another one: the create fails
  // after a bounded number of attempts, each of its own uploads aborted.
  auto repo = std::make_shared<RecordingS3Repository>();
  // Unlike the single race above, this hook adds a rival on every create, so listing again never
  // helps: each attempt moves one second on and meets a new rival.
  repo->on_create = [&](const std::string& key) { repo->uploads[key].push_back("other"); };
  CapturedLog log;
  auto svc = NewInteractor(log.logger(), repo, KeyForm::kSeconds, [] { return kNow; });
  auto r = svc->CreateMultipartUpload(kCtx, "a.mp4", "video/mp4", {});
  ASSERT_FALSE(r.has_value());
  // The 16 is written out here, while the aborts below are counted against kMaxKeyAttempts.
  EXPECT_NE(r.error().Text().find("after 16 attempts"), std::string::npos) << r.error().Text();
  auto calls = repo->Calls();
  // One abort per attempt, the last included, so giving up leaves none of the service's own
  // uploads open.
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                          [](const std::string& c) { return c.starts_with("Abort"); }),
            kMaxKeyAttempts);
  EXPECT_NE(log.Text().find("domain CreateMultipartUpload"), std::string::npos);
}

}  // namespace
}  // namespace domain::uploader
