// ASCII text helpers: trimming, case, case-insensitive comparison, hex digits,
// file name extensions and whole-text integer parsing. Bytes outside ASCII pass through unchanged,
// whatever the process's locale.
#pragma once

#include <charconv>
#include <concepts>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>

namespace pkg {

// Space or horizontal tab: the optional whitespace of HTTP header values.
constexpr bool IsBlank(char c) { return c == ' ' || c == '\t'; }
// Space, \t, \n, \v, \f or \r: what isspace accepts in the "C" locale.
constexpr bool IsSpace(char c) { return IsBlank(c) || (c >= '\n' && c <= '\r'); }

// `s` without leading and trailing blanks (space, tab).
constexpr std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}
// `s` without leading and trailing whitespace (see IsSpace).
constexpr std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

constexpr char ToLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }
constexpr char ToUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);

// Equal when ASCII letters are compared without regard to case.
constexpr bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ToLower(a[i]) != ToLower(b[i])) return false;
  }
  return true;
}

// Which hexadecimal digits HexValue accepts: both cases, or only the lower
// (the IDs of W3C trace context are lower-case hex).
enum class HexDigits { kAnyCase, kLowerOnly };
// The value of the hexadecimal digit `c`, or -1 when it is none.
constexpr int HexValue(char c, HexDigits digits = HexDigits::kAnyCase) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (digits == HexDigits::kAnyCase && c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The extension of a file name or path: from the last "." of its last
// "/"-separated element to the end, dot included, case kept; empty when that
// element has no dot ("dir.old/picture" has none). A name ending in "." gives
// ".".
constexpr std::string_view FileExtension(std::string_view name) {
  const size_t slash = name.rfind('/');
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  const size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : name.substr(dot);
}

enum class ParseIntError {
  kSyntax,  // empty, a character that is no digit, a sign where none may be
  kRange,   // the leading digits alone already leave the type's range
};

struct IntSyntax {
  int base = 10;  // 2 to 36; no "0x" or other prefix is accepted
  // A leading '+' is accepted (and skipped). A leading '-' is accepted for
  // signed types only, whatever this says; "+-1" is never accepted.
  bool plus_sign = false;
};

// The whole of `text` as an integer of type T: digits of `syntax.base`
// only, with the signs above. No blanks anywhere.
template <std::integral T>
constexpr std::expected<T, ParseIntError> ParseInt(std::string_view text, IntSyntax syntax = {}) {
  if (syntax.plus_sign && text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return std::unexpected(ParseIntError::kSyntax);
  }
  T value{};
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value, syntax.base);
  // Overflow wins over what follows the digits ("99999999999999999999x" is
  // out of range), as in a parser that stops at the first overflow.
  if (ec == std::errc::result_out_of_range) return std::unexpected(ParseIntError::kRange);
  if (ec != std::errc() || ptr != end) return std::unexpected(ParseIntError::kSyntax);
  return value;
}

}  // namespace pkg
