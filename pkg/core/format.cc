/*
 * Expands printf-like formats in one pass, taking arguments in order, one for each verb other than
 * %%. ErrorfImpl first scans the format by itself to find the argument of the first %w, then uses
 * the same expansion for the text. Both scans must count verbs alike, or the wrong argument would
 * become the cause.
 */
#include "pkg/core/format.h"

#include <charconv>

namespace pkg {

namespace {

void AppendFloat(std::string& out, double v) {
  char buf[64];
  // Without a precision, to_chars gives the shortest text that reads back as the same double: 0.1
  // stays "0.1".
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void AppendValue(std::string& out, const FormatArg& a) {
  char buf[32];
  switch (a.kind()) {
    case FormatArg::Kind::kText:
    case FormatArg::Kind::kError: out.append(a.text()); break;
    case FormatArg::Kind::kSigned: {
      auto r = std::to_chars(buf, buf + sizeof buf, a.as_signed());
      out.append(buf, r.ptr);
      break;
    }
    case FormatArg::Kind::kUnsigned: {
      auto r = std::to_chars(buf, buf + sizeof buf, a.as_unsigned());
      out.append(buf, r.ptr);
      break;
    }
    case FormatArg::Kind::kFloat: AppendFloat(out, a.as_float()); break;
    case FormatArg::Kind::kBool: out.append(a.as_unsigned() ? "true" : "false"); break;
  }
}

const char kHex[] = "0123456789abcdef";

}  // namespace

void AppendQuoted(std::string& out, std::string_view text) {
  out.push_back('"');
  // Unsigned, so bytes from 0x80 up are not taken for control characters and pass through
  // unchanged.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out.append("\\x");
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

void AppendFormatted(std::string& out, std::string_view format, std::span<const FormatArg> args) {
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    // A lone % at the end has no verb and is copied as it stands: "50%" stays "50%".
    if (c != '%' || i + 1 == format.size()) {
      out.push_back(c);
      continue;
    }
    char verb = format[++i];
    if (verb == '%') {
      out.push_back('%');
      continue;
    }
    if (next >= args.size()) {
      out.append("%!").push_back(verb);
      out.append("(MISSING)");
      continue;
    }
    const FormatArg& a = args[next++];
    if (verb == 'q') {
      if (a.kind() == FormatArg::Kind::kText || a.kind() == FormatArg::Kind::kError) {
        AppendQuoted(out, a.text());
      } else {
        std::string tmp;
        AppendValue(tmp, a);
        AppendQuoted(out, tmp);
      }
    } else {
      // The argument's kind decides the output, not the verb: %d with a text argument prints the
      // text.
      AppendValue(out, a);
    }
  }
}

Error ErrorfImpl(std::string_view format, std::span<const FormatArg> args) {
  // The argument of the first %w becomes the cause.
  size_t index = 0;
  const Error* cause = nullptr;
  // For "%s: %w", %s raises index to 1 and %w then picks args[1]. %% takes no argument and leaves
  // index alone.
  for (size_t i = 0; i + 1 < format.size(); ++i) {
    if (format[i] != '%') continue;
    char verb = format[++i];
    if (verb == '%') continue;
    if (verb == 'w') {
      // Null for an argument that is not an Error; the result then wraps nothing and has status 0.
      if (index < args.size()) cause = args[index].error();
      break;
    }
    ++index;
  }
  std::string text;
  AppendFormatted(text, format, args);
  if (cause != nullptr) return Error::WithCause(std::move(text), *cause);
  return Error(std::move(text));
}

}  // namespace pkg
