/*
 * Turns the configured text into a key form and the form into the object that issues keys. The
 * seconds form gets the repository and logger, since it lists the store; the unique form needs
 * only the clock.
 */
#include "internal/api/domain/uploader/upload_keys.h"

#include <chrono>

#include "internal/api/domain/uploader/seconds_keys.h"
#include "internal/api/domain/uploader/unique_keys.h"
#include "pkg/core/format.h"
#include "pkg/core/strings.h"

namespace domain::uploader {

pkg::Result<KeyForm> ParseKeyForm(std::string_view text) {
  // Only letter case is evened out; spaces are kept, so " unique" is refused.
  const std::string form = pkg::ToLower(text);
  if (form.empty() || form == "seconds") return KeyForm::kSeconds;
  if (form == "unique") return KeyForm::kUnique;
  return pkg::Fail(
      pkg::Sprintf("application.upload_keys: unknown form %q (seconds or unique)", text));
}

// Returns the spelling that ParseKeyForm accepts, so the two must stay in step.
std::string_view KeyFormName(KeyForm form) {
  return form == KeyForm::kUnique ? "unique" : "seconds";
}

std::string DescribeKeyForm(KeyForm form) {
  // No angle brackets: JSON log lines would show them escaped.
  if (form == KeyForm::kUnique) {
    return "upload keys: unique form (uploaded-SECONDS-32HEX/video.EXT); any number of replicas";
  }
  return "upload keys: seconds form (uploaded-SECONDS/video.EXT); safe for one replica only";
}

int64_t UnixSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::shared_ptr<UploadKeys> NewUploadKeys(KeyForm form,
                                          std::shared_ptr<repositories::S3Repository> repo,
                                          pkg::logger::Logger logger, WallClock clock) {
  // Must come before the clock is moved into either form, since calling an empty std::function
  // throws.
  if (!clock) clock = UnixSeconds;
  if (form == KeyForm::kUnique) return std::make_shared<UniqueKeys>(std::move(clock));
  return std::make_shared<SecondsKeys>(std::move(repo), std::move(logger), std::move(clock));
}

}  // namespace domain::uploader
