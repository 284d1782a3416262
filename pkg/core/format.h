// printf-style message formatting with the verbs the service's messages use:
//   %s %v  the value's text (numbers in decimal, booleans true/false, errors their text)
//   %d     an integer in decimal
//   %q     a double-quoted, escaped text
//   %w     an error's text (Errorf keeps it as the wrapped cause)
//   %%     a percent sign
// A verb without an argument writes "%!v(MISSING)"; surplus arguments are ignored.
#pragma once

#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "pkg/core/error.h"

namespace pkg {

// One formatting argument, viewed without copying.
class FormatArg {
 public:
  enum class Kind { kText, kSigned, kUnsigned, kFloat, kBool, kError };

  FormatArg(std::string_view v) : kind_(Kind::kText), text_(v) {}
  FormatArg(const std::string& v) : kind_(Kind::kText), text_(v) {}
  FormatArg(const char* v) : kind_(Kind::kText), text_(v ? v : "") {}
  FormatArg(bool v) : kind_(Kind::kBool), u_(v) {}
  template <std::signed_integral T>
  FormatArg(T v) : kind_(Kind::kSigned), i_(v) {}
  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>) FormatArg(T v) : kind_(Kind::kUnsigned), u_(v) {}
  FormatArg(double v) : kind_(Kind::kFloat), f_(v) {}
  FormatArg(const Error& e) : kind_(Kind::kError), text_(e.Text()), error_(&e) {}

  Kind kind() const { return kind_; }
  std::string_view text() const { return text_; }
  int64_t as_signed() const { return i_; }
  uint64_t as_unsigned() const { return u_; }
  double as_float() const { return f_; }
  const Error* error() const { return error_; }

 private:
  Kind kind_;
  std::string_view text_;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double f_ = 0;
  const Error* error_ = nullptr;
};

void AppendFormatted(std::string& out, std::string_view format, std::span<const FormatArg> args);
// Appends `text` in double quotes with Go-style escapes.
void AppendQuoted(std::string& out, std::string_view text);

template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  std::string out;
  const FormatArg list[] = {FormatArg(args)..., FormatArg("")};
  AppendFormatted(out, format, std::span<const FormatArg>(list, sizeof...(A)));
  return out;
}

// Builds an Error from a format; the argument consumed by the first %w becomes
// the wrapped cause, so Is() still finds it.
Error ErrorfImpl(std::string_view format, std::span<const FormatArg> args);

template <class... A>
Error Errorf(std::string_view format, const A&... args) {
  const FormatArg list[] = {FormatArg(args)..., FormatArg("")};
  return ErrorfImpl(format, std::span<const FormatArg>(list, sizeof...(A)));
}

}  // namespace pkg
