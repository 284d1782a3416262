/*
 * Guesses a content type from leading bytes, trying fixed signatures before a text-or-binary scan.
 */
#include "tools/image_sets.h"

namespace tools {

std::string_view SniffMimeType(std::string_view c) {
  if (c.size() >= 3 && c.substr(0, 3) == "\xFF\xD8\xFF") return "image/jpeg";
  if (c.size() >= 8 && c.substr(0, 8) == "\x89PNG\x0D\x0A\x1A\x0A") return "image/png";
  // Bytes 4 to 7 are skipped, so 14 is offset 8 plus the six compared.
  if (c.size() >= 14 && c.substr(0, 4) == "RIFF" && c.substr(8, 6) == "WEBPVP") {
    return "image/webp";
  }
  if (c.size() >= 6 && (c.substr(0, 6) == "GIF87a" || c.substr(0, 6) == "GIF89a")) {
    return "image/gif";
  }
  if (c.size() >= 2 && c.substr(0, 2) == "BM") return "image/bmp";
  // Content without binary bytes among the first 512 reads as text.
  for (unsigned char ch : c.substr(0, 512)) {
    // Unsigned matters: bytes from 0x80 up would be negative as signed char and count as binary.
    if (ch < 0x20 && ch != '\t' && ch != '\n' && ch != '\r' && ch != '\f' && ch != 0x1b) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

}  // namespace tools
