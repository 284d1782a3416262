// The multipart reader on any body: Content-Type (field 1, for the
// boundary), the size of body reads (field 2, first byte) and the size of
// content reads (its second byte), then the body (the rest). Properties: no
// crash, no hang; reading stops at the part limit; every part's header block
// stays within its limit.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/body_source.h"
#include "fuzz/fuzz.h"

#include "pkg/api/http/multipart.h"

using namespace pkg::api::httpserver;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto f = fuzz::Fields(fuzz::AsText(data, size), 3);
  (void)MediaType(f[0]);
  (void)HeaderParam(f[0], "boundary");
  auto boundary = MultipartBoundary(f[0]);
  if (!boundary) return 0;

  fuzz::PiecewiseBody body(f[2], fuzz::PieceSize(f[1]));
  MultipartLimits limits;
  limits.max_header_bytes = 512;
  limits.max_parts = 32;
  MultipartReader reader([&](std::span<char> dst) { return body.Read(dst); }, *boundary, limits);
  size_t read_size = fuzz::PieceSize(f[1].size() > 1 ? f[1].substr(1) : std::string_view());
  std::string buf(read_size, '\0');
  size_t parts = 0;
  while (true) {
    auto part = reader.NextPart();
    if (!part || !*part) break;
    ++parts;
    FUZZ_CHECK(parts <= limits.max_parts);
    size_t header_bytes = 0;
    for (const auto& [name, value] : (*part)->header) header_bytes += name.size() + value.size();
    FUZZ_CHECK(header_bytes <= limits.max_header_bytes);
    // Read half of the parts to the end and skip the rest unread.
    if (parts % 2 == 0) continue;
    while (true) {
      auto n = reader.Read(buf);
      if (!n || *n == 0) break;
      FUZZ_CHECK(*n <= buf.size());
    }
  }
  return 0;
}
