#include "internal/api/delivery/http/vexa/uploader/image_answers.h"

#include "internal/api/domain/download_stuff.h"

namespace vexa::uploader {

FailureAnswer ClassifyImageFailure(const pkg::Error& error, const TextPair* not_found,
                                   bool file_errors) {
  // Identity first: the text of an unreadable file comes from the image
  // library and must not be mistaken for a missing target.
  if (file_errors && error.Is(domain::ErrUnusableImage())) return {400, &kIncorrectFileAnswer};
  if (error.Contains(domain::kPermissionDeniedText)) return {403, nullptr};
  if (error.Contains(domain::kNotFoundText)) return {404, not_found};
  if (file_errors && error.Contains(domain::kResizeFailureText))
    return {400, &kIncorrectFileAnswer};
  return {500, nullptr};
}

std::string UuidParseError(std::string_view text) {
  switch (text.size()) {
    case 32:
    case 36:
    case 38:
    case 45: return "invalid UUID format";
    default: return "invalid UUID length: " + std::to_string(text.size());
  }
}

}  // namespace vexa::uploader
