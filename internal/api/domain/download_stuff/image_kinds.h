// The kinds of replaceable images (channel logo, channel banner, record and
// playlist preview): where their files live, which derivatives they get and in
// which order, and the texts their operations log.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/api/domain/download_stuff.h"
#include "internal/api/domain/download_stuff/image_work.h"
#include "internal/api/models/image_data.h"
#include "internal/api/models/image_layout.h"
#include "pkg/core/uuid.h"

namespace domain::download_stuff {

// How the image work of one kind logs its failures.
struct ImageTexts {
  std::string_view convert_log;  // a failed WebP conversion
  std::string_view resize_log;   // "... %d with error: %v": a failed resize to that height
};

// A replaceable image kind. Its plan makes each derivative from the one
// before it; the files are uploaded in plan order after the original.
struct ChainedKind {
  DerivativePlan (*plan)();
  ImageTexts texts;
  std::string_view upload_original_log;  // a failed upload of the original
  std::string_view upload_log;           // "... %d ... %v": a failed derivative upload
  // Delivery URL of a derivative: base, parent (channel, record, playlist), image ID, key.
  std::string (*url)(std::string_view base, const pkg::Uuid& parent, const pkg::Uuid& image,
                     std::string_view key);
};

inline constexpr ChainedKind kLogo = {
    LogoPlan,
    {"convertToWEBP logo with error: %v", "resize logo %d with error: %v"},
    "UploadFile original with error: %v",
    "UploadFile logo %d with error: %v",
    models::ChannelLogoURL,
};

inline constexpr ChainedKind kBanner = {
    BannerPlan,
    {"convertToWEBP logo with error: %v", "resize banner %d with error: %v"},
    "UploadFile banner original with error: %v",
    "UploadFile banner %d with error: %v",
    models::ChannelBannerURL,
};

inline constexpr ChainedKind kRecordPreview = {
    PreviewPlan,
    {"convertToWEBP logo with error: %v", "resize preview %d with error: %v"},
    "UploadFile preview original error %v",
    "UploadFile preview %d error %v",
    models::RecordPreviewURL,
};

inline constexpr ChainedKind kPlaylistPreview = {
    PreviewPlan,
    {"convertToWEBP logo with error: %v", "resize preview %d with error: %v"},
    "UploadFile playlist preview original error %v",
    "UploadFile playlist preview %d error %v",
    models::PlaylistPreviewURL,
};

// Each image of an ad banner; every derivative is made from the prepared image.
inline constexpr ImageTexts kAdBannerTexts = {"convertToWEBP logo with error: %v",
                                              "resize banner %d with error: %v"};

// A failed resize is answered as an unusable file by the start of its text.
static_assert(kLogo.texts.resize_log.starts_with(kResizeFailureText));
static_assert(kBanner.texts.resize_log.starts_with(kResizeFailureText));
static_assert(kRecordPreview.texts.resize_log.starts_with(kResizeFailureText));
static_assert(kPlaylistPreview.texts.resize_log.starts_with(kResizeFailureText));
static_assert(kAdBannerTexts.resize_log.starts_with(kResizeFailureText));

// The derivative of `height`, made present. Heights come from the tables
// above, each of which has a slot.
inline models::DerivativeData& Slot(models::Derivatives& d, unsigned height) {
  auto* slot = d.Find(height);
  if (!slot->has_value()) slot->emplace();
  return **slot;
}
inline const models::DerivativeData& Slot(const models::Derivatives& d, unsigned height) {
  return **d.Find(height);
}

}  // namespace domain::download_stuff
