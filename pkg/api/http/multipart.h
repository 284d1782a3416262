// A streaming reader of multipart bodies (RFC 7578 forms, RFC 2046 framing).
//
// The reader pulls the body from a source in fixed-size pieces and hands out
// one part at a time: its header fields, then its content in pieces. It never
// holds more than its buffer plus one part's header block, so a body of any
// size is read in bounded memory; what to keep is the caller's decision.
//
//   MultipartReader reader(source, boundary);
//   while (true) {
//     auto part = reader.NextPart();
//     if (!part) return part.error();          // broken framing, limits, I/O
//     if (!*part) break;                       // closing delimiter reached
//     char buf[8192];
//     for (;;) {
//       auto n = reader.Read(buf);
//       if (!n) return n.error();
//       if (*n == 0) break;                    // end of this part
//       ...
//     }
//   }
//
// Thread safety: one reader is used by one thread at a time.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "pkg/api/http/request.h"
#include "pkg/core/error.h"

namespace pkg::api::httpserver {

// Errors of multipart reading; compare with Error::Is().
// "multipart: NextPart: EOF" (400): the body ended before the closing delimiter.
const Error& ErrMultipartTruncated();
// "multipart: malformed body" (400): a delimiter or header block is broken.
const Error& ErrMultipartMalformed();
// "multipart: message too large" (413): a limit of MultipartLimits was passed.
const Error& ErrMultipartTooLarge();

struct MultipartLimits {
  size_t max_header_bytes = 16 * 1024;  // one part's header block
  size_t max_parts = 1000;
};

// One part's header fields and the parameters of its Content-Disposition.
struct MultipartPart {
  Headers header;
  std::string form_name;                // name="..."
  std::optional<std::string> filename;  // filename="..." when present
};

class MultipartReader {
 public:
  // Pulls body bytes from `source` (same contract as BodySource::Read).
  using Source = std::function<Result<size_t>(std::span<char>)>;

  MultipartReader(Source source, std::string_view boundary, MultipartLimits limits = {});

  // Skips what is left of the current part and moves to the next one.
  // Returns nullopt after the closing delimiter.
  Result<std::optional<MultipartPart>> NextPart();
  // Reads content of the current part: the count, 0 at its end.
  Result<size_t> Read(std::span<char> dst);

 private:
  // Ensures at least `n` bytes are buffered (fewer only at the body's end).
  Status Fill(size_t n);
  void Compact();
  // Position of the next delimiter at or after `from` (npos when none is
  // buffered); may read more of the body to decide.
  Result<size_t> FindDelimiter(size_t from);

  Source source_;
  std::string delimiter_;  // "\r\n--" + boundary
  MultipartLimits limits_;
  std::string buf_;
  size_t pos_ = 0;  // start of unread bytes in buf_
  bool eof_ = false;
  bool started_ = false;
  bool in_part_ = false;
  bool done_ = false;
  size_t parts_ = 0;
};

// The boundary parameter of a multipart Content-Type, or nullopt when the
// type is not multipart/* or names no usable boundary.
std::optional<std::string> MultipartBoundary(std::string_view content_type);

// Parameters of a header value such as `form-data; name="a"; filename="b"`:
// the value before the first ";" (lower-cased) and the named parameter.
std::string MediaType(std::string_view value);
std::optional<std::string> HeaderParam(std::string_view value, std::string_view name);

}  // namespace pkg::api::httpserver
