// Answer texts and helpers shared by the image routes (channel images,
// previews, ad banners).
#pragma once

#include <string>
#include <string_view>

#include "internal/api/delivery/http/vexa/uploader/image_intake.h"

namespace vexa::uploader {

// The answer to a pipeline failure that the client caused with its file.
inline constexpr TextPair kIncorrectFileAnswer = {"Incorrect file, try another one",
                                                  "Некорректный файл, попробуйте другой"};
inline constexpr TextPair kChannelNotFoundAnswer = {"Channel not found", "Канал не найден"};
inline constexpr TextPair kIncorrectChannelIDAnswer = {"Incorrect channel_id",
                                                       "Некорректный channel_id"};
inline constexpr TextPair kIncorrectImageTypeAnswer = {"Incorrect image_type",
                                                       "Некорректный image_type"};

// How a pipeline failure is answered, tested in this order:
//  - an unusable uploaded image (wraps domain::ErrUnusableImage), where
//    `file_errors` is set: 400 kIncorrectFileAnswer;
//  - text containing "permission denied" (domain::kPermissionDeniedText): 403
//    with the generic text;
//  - "not found" (domain::kNotFoundText): 404 with `not_found`, or the generic
//    text when it is null;
//  - "resize" (domain::kResizeFailureText), where `file_errors` is set: 400
//    kIncorrectFileAnswer;
//  - anything else: 500 with the generic text.
struct FailureAnswer {
  int status;
  const TextPair* text;  // null: the generic text of the status
};
FailureAnswer ClassifyImageFailure(const pkg::Error& error, const TextPair* not_found,
                                   bool file_errors);

// Why `text` is not a UUID, worded like the platform's parser ("invalid UUID
// length: 3", "invalid UUID format").
std::string UuidParseError(std::string_view text);

}  // namespace vexa::uploader
