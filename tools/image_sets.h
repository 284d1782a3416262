// Accepted image files, and file-name helpers shared by the upload handlers.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace tools {

// Extensions (of the lower-cased file name, dot included) accepted for images.
inline constexpr std::array<std::string_view, 4> ImageExtensions = {".jpeg", ".jpg", ".png",
                                                                    ".webp"};
// MIME types, sniffed from the content, accepted for images.
inline constexpr std::array<std::string_view, 3> ImageMimeTypes = {"image/jpeg", "image/png",
                                                                   "image/webp"};
// The image_type path segments of the channel image routes.
inline constexpr std::array<std::string_view, 2> ChannelImageTypes = {"logo", "banner"};

// Exact, case-sensitive membership.
template <size_t N>
constexpr bool Contains(const std::array<std::string_view, N>& set, std::string_view value) {
  for (auto v : set) {
    if (v == value) return true;
  }
  return false;
}

// MIME type of content from its leading bytes: "image/jpeg", "image/png",
// "image/webp", or another type for anything else.
std::string_view SniffMimeType(std::string_view content);

}  // namespace tools
