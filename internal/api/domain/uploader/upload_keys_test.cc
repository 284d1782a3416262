// Keys of new uploads in both forms: what a key looks like, what a process
// learns from the store and when, and how many store requests a key costs.
#include "internal/api/domain/uploader/upload_keys.h"

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "internal/api/domain/uploader/interactor.h"
#include "internal/api/domain/uploader/seconds_keys.h"
#include "internal/api/domain/uploader/unique_keys.h"
#include "internal/api/repositories/testing/recording_s3_repository.h"

namespace domain::uploader {
namespace {

using repositories::testing::RecordingS3Repository;

const pkg::Context kCtx = pkg::Context::Background();
constexpr int64_t kNow = 1700000000;

TEST(KeyForm, ParsesTheConfiguredValue) {
  struct Case {
    std::string_view text;
    std::optional<KeyForm> form;  // nullopt: refused
  } cases[] = {
      {"", KeyForm::kSeconds},      {"seconds", KeyForm::kSeconds}, {"Seconds", KeyForm::kSeconds},
      {"unique", KeyForm::kUnique}, {"UNIQUE", KeyForm::kUnique},   {"uniq", std::nullopt},
      {" unique", std::nullopt},    {"random", std::nullopt},
  };
  for (const auto& c : cases) {
    auto form = ParseKeyForm(c.text);
    if (c.form) {
      ASSERT_TRUE(form.has_value()) << c.text;
      EXPECT_EQ(*form, *c.form) << c.text;
      EXPECT_EQ(*ParseKeyForm(KeyFormName(*form)), *form);
    } else {
      ASSERT_FALSE(form.has_value()) << c.text;
      EXPECT_NE(form.error().Text().find("application.upload_keys"), std::string::npos);
    }
  }
}

TEST(SecondsKey, ParsesOnlyTheSecondsForm) {
  struct Case {
    std::string_view key;
    int64_t second;  // 0: not a key of the seconds form
    std::string_view ext;
  } cases[] = {
      {"uploaded-1700000000/video.mp4", kNow, ".mp4"},
      {"uploaded-1700000000/video.webm", kNow, ".webm"},
      {"uploaded-1700000000/video", kNow, ""},
      {"uploaded-99/video.mp3", 99, ".mp3"},
      {"uploaded-1700000000-0123456789abcdef0123456789abcdef/video.mp4", 0, ""},
      {"uploaded-1700000000/other.mp4", 0, ""},
      {"uploaded-1700000000/video.mp4/x", 0, ""},
      {"uploaded-/video.mp4", 0, ""},
      {"uploaded-x/video.mp4", 0, ""},
      {"uploaded-1234567890123456789/video.mp4", 0, ""},  // past 64 bits
      {"channels/1700000000/video.mp4", 0, ""},
  };
  for (const auto& c : cases) {
    auto parsed = ParseSecondsKey(c.key);
    if (c.second == 0) {
      EXPECT_FALSE(parsed.has_value()) << c.key;
      continue;
    }
    ASSERT_TRUE(parsed.has_value()) << c.key;
    EXPECT_EQ(parsed->second, c.second) << c.key;
    EXPECT_EQ(parsed->extension, c.ext) << c.key;
    EXPECT_EQ(SecondsKeyText(parsed->second, parsed->extension), c.key);
  }
}

TEST(KeySeconds, NeverIssuesAKeyTwice) {
  // Same second, same extension: the next free second. Other extensions and
  // later seconds are unaffected; seconds marked taken are passed over.
  KeySeconds s;
  EXPECT_EQ(s.Next(".mp4", 100), 100);
  EXPECT_EQ(s.Next(".mp4", 100), 101);
  EXPECT_EQ(s.Next(".mp4", 100), 102);
  EXPECT_EQ(s.Next(".mp3", 100), 100);
  EXPECT_EQ(s.Next(".mp4", 101), 103);
  EXPECT_EQ(s.Next(".mp4", 200), 200);
  EXPECT_EQ(s.Next(".mp4", 150), 201);  // a clock stepping back reuses nothing either
  s.Taken(".mp4", 150);                 // an earlier mark changes nothing
  EXPECT_EQ(s.Next(".mp4", 150), 202);
  s.Taken(".wav", 500);
  EXPECT_EQ(s.Next(".wav", 100), 501);
}

TEST(SecondsKeys, SteadyStateCostsNoStoreRequest) {
  // One listing of objects and one of uploads before the first key; after
  // that, single-upload keys cost no store request at all, however many.
  auto repo = std::make_shared<RecordingS3Repository>();
  int64_t now = kNow;
  auto svc = NewInteractor(pkg::logger::Logger(), repo, KeyForm::kSeconds, [&] { return now; });
  ASSERT_TRUE(svc->GenerateNonMultipartPresignedURL(kCtx, "a.webm", "video/webm").has_value());
  const size_t learned = repo->StoreRequests();
  EXPECT_EQ(learned, 2u);
  std::set<std::string> urls;
  for (int i = 0; i < 500; ++i) {
    now = kNow + i / 7;  // the clock moves on meanwhile
    auto a = svc->GenerateNonMultipartPresignedURL(kCtx, "a.webm", "video/webm");
    auto b = svc->GeneratePresignedURL(kCtx, "b.webm");
    ASSERT_TRUE(a.has_value() && b.has_value());
    urls.insert(*a);
    urls.insert(b->url.buffer());
  }
  EXPECT_EQ(repo->StoreRequests(), learned);
  EXPECT_EQ(urls.size(), 1000u);
}

TEST(SecondsKeys, ARestartAfterABurstFindsItsFirstKeyInOneListingOfEach) {
  // Earlier processes ran far ahead of the clock: 1,100 uploads in progress
  // from the current second on, finished recordings among them, and keys the
  // second must not be confused with (other extensions, the unique form,
  // seconds before now). The first key of the new process lies right after
  // the burst, found with two store requests.
  auto repo = std::make_shared<RecordingS3Repository>();
  for (int i = 0; i < 1100; ++i) repo->uploads[SecondsKeyText(kNow + i, ".mp4")] = {"burst"};
  repo->objects.insert(SecondsKeyText(kNow + 1100, ".mp4"));
  repo->objects.insert(SecondsKeyText(kNow + 40, ".mp4"));
  repo->objects.insert(SecondsKeyText(kNow + 9000, ".mp3"));
  repo->objects.insert(SecondsKeyText(kNow - 5, ".webm"));
  repo->objects.insert("uploaded-1700050000-0123456789abcdef0123456789abcdef/video.mp4");
  auto svc = NewInteractor(pkg::logger::Logger(), repo, KeyForm::kSeconds, [] { return kNow; });

  auto mp4 = svc->CreateMultipartUpload(kCtx, "a.mp4", "video/mp4", {});
  ASSERT_TRUE(mp4.has_value()) << mp4.error().Text();
  EXPECT_EQ(mp4->key, SecondsKeyText(kNow + 1101, ".mp4"));
  EXPECT_EQ(repo->Calls().front(), "ListObjectKeys uploaded- uploaded-1699999999");
  EXPECT_EQ(repo->StoreRequests(), 4u);  // two listings, the create, the check after it
  EXPECT_EQ(svc->GeneratePresignedURL(kCtx, "a.mp3")->key, SecondsKeyText(kNow + 9001, ".mp3"));
  EXPECT_EQ(svc->GeneratePresignedURL(kCtx, "a.webm")->key, SecondsKeyText(kNow, ".webm"));
  EXPECT_EQ(svc->GeneratePresignedURL(kCtx, "a.wav")->key, SecondsKeyText(kNow, ".wav"));
  EXPECT_EQ(repo->StoreRequests(), 4u);
}

TEST(SecondsKeys, ConcurrentFirstKeysListTheStoreOnce) {
  auto repo = std::make_shared<RecordingS3Repository>();
  repo->uploads[SecondsKeyText(kNow, ".mp4")] = {"earlier"};
  auto keys = NewUploadKeys(KeyForm::kSeconds, repo, pkg::logger::Logger(), [] { return kNow; });
  std::mutex mu;
  std::set<std::string> issued;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        auto k = keys->Next(kCtx, ".mp4");
        std::lock_guard lock(mu);
        issued.insert(k ? *k : k.error().Text());
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(repo->StoreRequests(), 2u);
  EXPECT_EQ(issued.size(), 400u);
  EXPECT_EQ(*issued.begin(), SecondsKeyText(kNow + 1, ".mp4"));
}

TEST(UniqueKeys, KeepTheTrueSecondAndTheFileNameAndAskTheStoreNothing) {
  auto repo = std::make_shared<RecordingS3Repository>();
  // A key of the seconds form at the same second changes nothing here.
  repo->objects.insert(SecondsKeyText(kNow, ".mp4"));
  auto svc = NewInteractor(pkg::logger::Logger(), repo, KeyForm::kUnique, [] { return kNow; });
  const std::regex form("uploaded-1700000000-[0-9a-f]{32}/video\\.mp4");
  std::set<std::string> keys;
  for (int i = 0; i < 2000; ++i) {
    auto single = svc->GeneratePresignedURL(kCtx, "Clip.MP4");
    ASSERT_TRUE(single.has_value());
    EXPECT_TRUE(std::regex_match(single->key, form)) << single->key;
    keys.insert(single->key);
    auto typed = svc->GenerateNonMultipartPresignedURL(kCtx, "clip.mp4", "video/mp4");
    ASSERT_TRUE(typed.has_value());
    keys.insert(typed->substr(typed->find("uploaded-")));
  }
  EXPECT_EQ(keys.size(), 4000u);
  EXPECT_EQ(repo->StoreRequests(), 0u);

  // A multipart upload: the create and nothing else; completion names the
  // file as in the other form.
  auto multi = svc->CreateMultipartUpload(kCtx, "talk.mov", "video/quicktime", {});
  ASSERT_TRUE(multi.has_value());
  EXPECT_TRUE(
      std::regex_match(multi->key, std::regex("uploaded-1700000000-[0-9a-f]{32}/video\\.mov")));
  EXPECT_EQ(repo->Calls().back(), "CreateMultipartUpload " + multi->key + " video/quicktime 0");
  EXPECT_EQ(repo->StoreRequests(), 1u);
  auto done = svc->CompleteMultipartUpload(kCtx, multi->key, multi->upload_id, {});
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->file_name, "video.mov");
}

TEST(UniqueKeys, RandomPartUsesEveryHexDigitInEveryPlace) {
  // 128 random bits: over a few thousand draws every position takes all 16
  // digits (a stuck or short source would leave some out).
  std::vector<std::set<char>> seen(32);
  for (int i = 0; i < 4000; ++i) {
    std::string hex = RandomHex128();
    ASSERT_EQ(hex.size(), 32u);
    for (size_t p = 0; p < 32; ++p) seen[p].insert(hex[p]);
  }
  for (size_t p = 0; p < 32; ++p) EXPECT_EQ(seen[p].size(), 16u) << "position " << p;
}

}  // namespace
}  // namespace domain::uploader
