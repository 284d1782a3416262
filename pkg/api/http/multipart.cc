/*
 * Splits a multipart body into parts while pulling it in chunks from a source callback, so part
 * contents are never buffered whole. Unread input is buf_ from pos_ on; Fill alone grows it, and
 * may move it, so an absolute index or a view into buf_ does not survive a Fill. NextPart and Read
 * take turns through in_part_: NextPart parses a part's headers and sets it, Read hands out
 * content and clears it on reaching the next delimiter, leaving pos_ there for NextPart. The free
 * functions at the end parse header values, including the boundary a reader needs.
 */
#include "pkg/api/http/multipart.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "pkg/core/strings.h"

namespace pkg::api::httpserver {

namespace {

constexpr size_t kChunk = 32 * 1024;

}  // namespace

const Error& ErrMultipartTruncated() {
  static const Error e("multipart: NextPart: EOF", 400);
  return e;
}
const Error& ErrMultipartMalformed() {
  static const Error e("multipart: malformed body", 400);
  return e;
}
const Error& ErrMultipartTooLarge() {
  static const Error e("multipart: message too large", 413);
  return e;
}

// The line break belongs to the delimiter, not to the content before it: boundary "ab" gives the
// 6-byte delimiter CR LF "--ab".
MultipartReader::MultipartReader(Source source, std::string_view boundary, MultipartLimits limits)
    : source_(std::move(source)), delimiter_("\r\n--"), limits_(limits) {
  delimiter_.append(boundary);
  // The first delimiter may open the body without a preceding line break:
  // reading the body as if it began with one finds it the same way.
  buf_ = "\r\n";
}

void MultipartReader::Compact() {
  if (pos_ == 0) return;
  buf_.erase(0, pos_);
  pos_ = 0;
}

// Makes at least n unread bytes available, or fewer if the source ends first. That case still
// returns Ok, so callers must check the size or eof_ afterwards.
Status MultipartReader::Fill(size_t n) {
  while (buf_.size() - pos_ < n && !eof_) {
    Compact();
    const size_t old = buf_.size();
    buf_.resize(old + kChunk);
    auto got = source_(std::span<char>(buf_.data() + old, kChunk));
    if (!got) {
      buf_.resize(old);
      return Fail(got.error());
    }
    // Cuts the buffer back to the bytes that arrived; a read of zero bytes marks the end of the
    // source for good.
    buf_.resize(old + *got);
    if (*got == 0) eof_ = true;
  }
  return Ok();
}

// Returns an absolute index into buf_, or npos when the buffered bytes hold no complete delimiter.
// On npos the caller decides how much to keep and when to read more.
Result<size_t> MultipartReader::FindDelimiter(size_t from) {
  while (true) {
    const size_t idx = buf_.find(delimiter_, from);
    if (idx == std::string::npos) return idx;
    // A delimiter is followed by "--", blanks or a line break; the same bytes
    // followed by anything else are content.
    const size_t after = idx + delimiter_.size();
    if (buf_.size() < after + 2 && !eof_) {
      // Fill may compact the buffer and shift every index, so the match is remembered relative to
      // pos_ and the search resumes from there.
      const size_t rel = idx - pos_;
      if (auto st = Fill(after + 2 - pos_); !st) return Fail(st.error());
      return FindDelimiter(pos_ + rel);
    }
    if (after >= buf_.size()) return idx;  // the body ends here: truncated later
    const char c = buf_[after];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') return idx;
    if (c == '-' && after + 1 < buf_.size() && buf_[after + 1] == '-') return idx;
    // With boundary "ab", a content line starting "--abc" lands here, and the search goes on one
    // byte further.
    from = idx + 1;
  }
}

// Returns 0 at the end of the part, but also for an empty dst or when no part is open. A short
// count does not mean the end.
Result<size_t> MultipartReader::Read(std::span<char> dst) {
  while (true) {
    if (!in_part_ || dst.empty()) return 0;
    auto found = FindDelimiter(pos_);
    if (!found) return Fail(found.error());
    const size_t idx = *found;
    const size_t avail = buf_.size() - pos_;
    if (idx != std::string::npos) {
      if (idx == pos_) {
        in_part_ = false;
        return 0;
      }
      const size_t n = std::min(dst.size(), idx - pos_);
      std::memcpy(dst.data(), buf_.data() + pos_, n);
      pos_ += n;
      return n;
    }
    if (eof_) return Fail(ErrMultipartTruncated());
    // Bytes that may begin a delimiter stay until more data decides.
    const size_t keep = delimiter_.size() + 1;
    // With a 6-byte delimiter 7 bytes are held back, so of 100 buffered bytes without a match at
    // most 93 are handed out.
    if (avail > keep) {
      const size_t n = std::min(dst.size(), avail - keep);
      std::memcpy(dst.data(), buf_.data() + pos_, n);
      pos_ += n;
      return n;
    }
    // Asking for one byte more than is buffered forces a read, so each pass either gains data or
    // sets eof_.
    if (auto st = Fill(avail + 1); !st) return Fail(st.error());
  }
}

// Returns nullopt after the closing delimiter, and again on later calls. What is left of the
// current part is read and dropped first, since the next headers can only be found behind its
// delimiter.
Result<std::optional<MultipartPart>> MultipartReader::NextPart() {
  if (done_) return std::optional<MultipartPart>();
  if (in_part_) {
    char scratch[4096];
    while (true) {
      auto n = Read(scratch);
      if (!n) return Fail(n.error());
      if (*n == 0) break;
    }
  }
  if (!started_) {
    // Skip the preamble up to the first delimiter.
    while (true) {
      auto found = FindDelimiter(pos_);
      if (!found) return Fail(found.error());
      if (*found != std::string::npos) {
        pos_ = *found;
        break;
      }
      if (eof_) return Fail(ErrMultipartTruncated());
      const size_t keep = delimiter_.size() + 1;
      // Drops preamble that cannot belong to a delimiter, so a long one does not pile up in the
      // buffer.
      if (buf_.size() - pos_ > keep) pos_ = buf_.size() - keep;
      if (auto st = Fill(buf_.size() - pos_ + 1); !st) return Fail(st.error());
    }
    started_ = true;
  }
  // At a delimiter: "--" closes the body; otherwise blanks and a line break.
  if (auto st = Fill(delimiter_.size() + 2); !st) return Fail(st.error());
  if (buf_.size() - pos_ < delimiter_.size() + 2) return Fail(ErrMultipartTruncated());
  pos_ += delimiter_.size();
  if (buf_.compare(pos_, 2, "--") == 0) {
    done_ = true;
    return std::optional<MultipartPart>();
  }
  for (size_t blanks = 0;; ++blanks) {
    // Up to 1024 blanks may follow a delimiter; the limit ends an otherwise unbounded run.
    if (blanks > 1024) return Fail(ErrMultipartMalformed());
    // Two bytes are needed to see CR and LF together; a bare LF is accepted too, a lone CR is not.
    if (auto st = Fill(2); !st) return Fail(st.error());
    if (pos_ >= buf_.size()) return Fail(ErrMultipartTruncated());
    const char c = buf_[pos_];
    if (c == ' ' || c == '\t') {
      ++pos_;
      continue;
    }
    if (c == '\n') {
      ++pos_;
      break;
    }
    if (c == '\r' && pos_ + 1 < buf_.size() && buf_[pos_ + 1] == '\n') {
      pos_ += 2;
      break;
    }
    return Fail(ErrMultipartMalformed());
  }
  // Counts the part being opened: with max_parts 2, the third one fails.
  if (++parts_ > limits_.max_parts) return Fail(ErrMultipartTooLarge());

  // The header block ends at an empty line.
  size_t end = std::string::npos;
  size_t after = 0;
  while (true) {
    // A line break right here means a part without headers, which the search for a double line
    // break below would miss.
    if (buf_.compare(pos_, 2, "\r\n") == 0) {
      end = pos_;
      after = pos_ + 2;
      break;
    }
    const size_t idx = buf_.find("\r\n\r\n", pos_);
    if (idx != std::string::npos) {
      // The block keeps the line break of its last header: for "A: b" followed by an empty line,
      // end is 6 and after is 8, counted from pos_.
      end = idx + 2;
      after = idx + 4;
      break;
    }
    const size_t have = buf_.size() - pos_;
    if (have > limits_.max_header_bytes) return Fail(ErrMultipartTooLarge());
    if (eof_) return Fail(ErrMultipartTruncated());
    if (auto st = Fill(have + 1); !st) return Fail(st.error());
  }
  // The check in the loop only sees unfinished blocks; one that arrived complete within a chunk is
  // measured here.
  if (end - pos_ > limits_.max_header_bytes) return Fail(ErrMultipartTooLarge());

  MultipartPart part;
  std::string_view block(buf_.data() + pos_, end - pos_);
  while (!block.empty()) {
    const size_t nl = block.find("\r\n");
    std::string_view line = block.substr(0, nl);
    block.remove_prefix(nl == std::string_view::npos ? block.size() : nl + 2);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return Fail(ErrMultipartMalformed());
    std::string_view name = line.substr(0, colon);
    // This also rejects folded headers, whose continuation lines begin with a blank.
    if (name.find_first_of(" \t") != std::string_view::npos) return Fail(ErrMultipartMalformed());
    part.header.Add(std::string(name), std::string(pkg::TrimBlanks(line.substr(colon + 1))));
  }
  pos_ = after;
  in_part_ = true;

  std::string_view disposition = part.header.Get("Content-Disposition");
  if (MediaType(disposition) == "form-data") {
    // A missing name becomes an empty string, while a missing filename stays nullopt and so
    // differs from an empty one.
    part.form_name = HeaderParam(disposition, "name").value_or("");
    part.filename = HeaderParam(disposition, "filename");
  }
  return std::optional<MultipartPart>(std::move(part));
}

std::string MediaType(std::string_view value) {
  return pkg::ToLower(pkg::TrimBlanks(value.substr(0, value.find(';'))));
}

// Parameter keys are lowercased before the comparison, so name must be passed in lower case. The
// first match wins, but parsing continues to the end, and an unterminated quote anywhere yields
// nullopt.
std::optional<std::string> HeaderParam(std::string_view value, std::string_view name) {
  size_t i = value.find(';');
  if (i == std::string_view::npos) return std::nullopt;
  std::string_view rest = value.substr(i + 1);
  std::optional<std::string> found;
  while (!rest.empty()) {
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t' || rest.front() == ';'))
      rest.remove_prefix(1);
    const size_t eq = rest.find('=');
    if (eq == std::string_view::npos) break;
    const std::string key = pkg::ToLower(pkg::TrimBlanks(rest.substr(0, eq)));
    rest.remove_prefix(eq + 1);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    std::string val;
    if (!rest.empty() && rest.front() == '"') {
      rest.remove_prefix(1);
      bool closed = false;
      while (!rest.empty()) {
        char c = rest.front();
        rest.remove_prefix(1);
        // A backslash makes the next character literal, so an escaped quote does not end the
        // value.
        if (c == '\\' && !rest.empty()) {
          val.push_back(rest.front());
          rest.remove_prefix(1);
        } else if (c == '"') {
          closed = true;
          break;
        } else {
          val.push_back(c);
        }
      }
      if (!closed) return std::nullopt;
    } else {
      const size_t semi = rest.find(';');
      val = std::string(pkg::TrimBlanks(rest.substr(0, semi)));
      rest.remove_prefix(semi == std::string_view::npos ? rest.size() : semi);
    }
    if (key == name && !found) found = std::move(val);
  }
  return found;
}

// The result lacks the leading "--", which the MultipartReader constructor adds.
std::optional<std::string> MultipartBoundary(std::string_view content_type) {
  if (!MediaType(content_type).starts_with("multipart/")) return std::nullopt;
  auto boundary = HeaderParam(content_type, "boundary");
  // RFC 2046: 1 to 70 characters, not ending in a blank.
  if (!boundary || boundary->empty() || boundary->size() > 70 || boundary->back() == ' ')
    return std::nullopt;
  return boundary;
}

}  // namespace pkg::api::httpserver
