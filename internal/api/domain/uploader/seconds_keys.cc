/*
 * Issues upload keys made of a second and an extension, and remembers the highest second used per
 * extension. The first request for a key lists the store and marks the seconds it finds; after
 * that, keys come from memory alone. A failed listing is returned to the caller and tried again on
 * the next request, and Contended() forces a new listing while keeping the marks already made.
 */
#include "internal/api/domain/uploader/seconds_keys.h"

#include <algorithm>
#include <charconv>

#include "pkg/core/format.h"

namespace domain::uploader {
namespace {

// SecondsKeyText and Learn spell this prefix out again in their format strings, so the three must
// change together.
constexpr std::string_view kPrefix = "uploaded-";
constexpr std::string_view kBase = "/video";

}  // namespace

int64_t KeySeconds::Next(std::string_view extension, int64_t now_seconds) {
  std::lock_guard lock(mu_);
  auto it = last_.find(extension);
  if (it == last_.end()) {
    last_.emplace(std::string(extension), now_seconds);
    return now_seconds;
  }
  // With 200 as the last second, a clock at 150 gives 201 and a clock at 300 gives 300.
  it->second = std::max(now_seconds, it->second + 1);
  return it->second;
}

void KeySeconds::Taken(std::string_view extension, int64_t second) {
  std::lock_guard lock(mu_);
  auto it = last_.find(extension);
  if (it == last_.end()) {
    last_.emplace(std::string(extension), second);
  } else {
    it->second = std::max(it->second, second);
  }
}

std::optional<SecondsKey> ParseSecondsKey(std::string_view key) {
  if (!key.starts_with(kPrefix)) return std::nullopt;
  key.remove_prefix(kPrefix.size());
  size_t digits = 0;
  while (digits < key.size() && key[digits] >= '0' && key[digits] <= '9') ++digits;
  // At most 18 digits: any such number fits the 64-bit second.
  if (digits == 0 || digits > 18) return std::nullopt;
  SecondsKey out;
  // The result needs no check: the characters are known to be digits and at most 18.
  std::from_chars(key.data(), key.data() + digits, out.second);
  key.remove_prefix(digits);
  // This turns away the unique form, whose digits are followed by "-" instead of "/video".
  if (!key.starts_with(kBase)) return std::nullopt;
  key.remove_prefix(kBase.size());
  if (key.find('/') != std::string_view::npos) return std::nullopt;
  out.extension = std::string(key);
  return out;
}

std::string SecondsKeyText(int64_t second, std::string_view extension) {
  std::string key = pkg::Sprintf("uploaded-%d", second);
  key.append(kBase).append(extension);
  return key;
}

SecondsKeys::SecondsKeys(std::shared_ptr<repositories::S3Repository> repo,
                         pkg::logger::Logger logger, WallClock clock)
    : repo_(std::move(repo)), logger_(std::move(logger)), clock_(std::move(clock)) {}

pkg::Status SecondsKeys::Learn(const pkg::Context& ctx) {
  // Read once, so the marker, the filter and the logged distance agree even if the listings take
  // seconds.
  const int64_t now = clock_();
  // Listings start after the folder of the previous second: that covers the
  // current second on stores that list the uploads after "<marker>/~" rather
  // than after the marker itself, and the previous second's keys that come
  // along change nothing (no key is handed out before now).
  const std::string marker = pkg::Sprintf("uploaded-%d", now - 1);
  auto objects = repo_->ListObjectKeys(ctx, kPrefix, marker);
  if (!objects) return pkg::Fail(objects.error());
  auto uploads = repo_->ListMultipartUploadKeys(ctx, kPrefix, marker);
  if (!uploads) return pkg::Fail(uploads.error());
  int64_t latest = 0;
  size_t taken = 0;
  for (const auto* keys : {&*objects, &*uploads}) {
    for (const std::string& key : *keys) {
      auto parsed = ParseSecondsKey(key);
      if (!parsed || parsed->second < now) continue;
      seconds_.Taken(parsed->extension, parsed->second);
      latest = std::max(latest, parsed->second);
      ++taken;
    }
  }
  if (taken > 0) {
    logger_.Infof(
        "upload keys: the store holds %d keys at or after the current second, the latest %d s "
        "ahead; new keys follow them",
        taken, latest - now);
  }
  return pkg::Ok();
}

pkg::Result<std::string> SecondsKeys::Next(const pkg::Context& ctx, std::string_view extension) {
  if (!learned_.load(std::memory_order_acquire)) {
    std::lock_guard lock(learn_mu_);
    // Checked again under the lock: callers that waited here find the listing done and skip it.
    if (!learned_.load(std::memory_order_acquire)) {
      auto learned = Learn(ctx);
      if (!learned) return pkg::Fail(learned.error());
      learned_.store(true, std::memory_order_release);
    }
  }
  // The clock is read after any listing, so a slow one does not yield an outdated second.
  return SecondsKeyText(seconds_.Next(extension, clock_()), extension);
}

}  // namespace domain::uploader
