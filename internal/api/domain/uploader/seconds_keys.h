// Keys of the form uploaded-<seconds>/video<ext>. The key holds only the
// second and the extension, so the whole bucket takes at most one new key per
// second and extension; a process that hands out more runs ahead of the clock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/api/domain/uploader/upload_keys.h"

namespace domain::uploader {

// Hands out the seconds of keys so that one process never issues the same
// key twice: when the current second was already used for an extension, the
// next unused second is taken. Safe for concurrent use.
class KeySeconds {
 public:
  int64_t Next(std::string_view extension, int64_t now_seconds);
  // Marks `second` (and every second before it) as used for `extension`.
  void Taken(std::string_view extension, int64_t second);

 private:
  std::mutex mu_;
  std::map<std::string, int64_t, std::less<>> last_;
};

// The second and the extension of a key of the seconds form; nullopt for any
// other key (the unique form included).
struct SecondsKey {
  int64_t second = 0;
  std::string extension;
};
std::optional<SecondsKey> ParseSecondsKey(std::string_view key);
std::string SecondsKeyText(int64_t second, std::string_view extension);

// Keys with 10-digit seconds sort in time order, so what earlier processes
// took at or after the current second is found with one listing of objects
// and one of multipart uploads, each starting at the current second. That
// is done before the first key and again after Contended(); in between, no
// key costs a store request.
class SecondsKeys final : public UploadKeys {
 public:
  SecondsKeys(std::shared_ptr<repositories::S3Repository> repo, pkg::logger::Logger logger,
              WallClock clock);

  pkg::Result<std::string> Next(const pkg::Context& ctx, std::string_view extension) override;
  bool MayCollide() const override { return true; }
  void Contended() override { learned_.store(false, std::memory_order_release); }

 private:
  // Lists the keys at or after the current second and marks their seconds taken.
  pkg::Status Learn(const pkg::Context& ctx);

  std::shared_ptr<repositories::S3Repository> repo_;
  pkg::logger::Logger logger_;
  WallClock clock_;
  std::mutex learn_mu_;  // one listing at a time; the others wait for its result
  std::atomic<bool> learned_{false};
  KeySeconds seconds_;
};

}  // namespace domain::uploader
