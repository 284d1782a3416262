/*
 * Turns the raw text of store replies into typed values and errors. Successful replies go through
 * the root lookup and then the field parsers, which report an unreadable value as absent instead
 * of failing the whole reply. Error replies are mapped to a code and a message, taken from the XML
 * body when it has them and from the HTTP status otherwise; the retry test then works on that code
 * and status. The functions share no state, so they can be called in any order.
 */
#include "internal/api/repositories/s3/replies.h"

#include <cctype>
#include <cstdio>
#include <ctime>

#include "pkg/core/format.h"
#include "pkg/core/strings.h"

namespace repositories::s3 {

S3Error MakeError(std::string code, int status, std::string text) {
  return S3Error{std::move(code), status, pkg::Error(std::move(text))};
}

// Works in one pass over the input, so the ampersands it writes are not escaped a second time.
std::string XmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

S3Error Malformed(std::string_view op, int status, std::string_view why) {
  return MakeError("", status, pkg::Sprintf("%s: malformed reply of the store: %s", op, why));
}

// The returned node is a handle into the document, so the caller must keep `doc` alive while using
// it. The body is copied by the parser and may go away sooner.
S3Result<pugi::xml_node> ParseRoot(pugi::xml_document& doc, const std::string& body,
                                   std::string_view op, int status, const char* root) {
  pugi::xml_parse_result r = doc.load_buffer(body.data(), body.size());
  if (!r) return std::unexpected(Malformed(op, status, r.description()));
  pugi::xml_node n = doc.child(root);
  if (!n) return std::unexpected(Malformed(op, status, pkg::Sprintf("no <%s> element", root)));
  return n;
}

// A child that is present but empty gives an empty string, which callers can tell from an absent
// one.
std::optional<std::string> OptText(pugi::xml_node parent, const char* name) {
  pugi::xml_node n = parent.child(name);
  if (!n) return std::nullopt;
  return std::string(n.child_value());
}

std::optional<int64_t> ParseInt(std::string_view s) {
  auto v = pkg::ParseInt<int64_t>(s);
  return v ? std::optional(*v) : std::nullopt;
}

namespace {

// The clock counts nanoseconds in 64 bits, about the years 1678 to 2262; a
// date outside would overflow. No store writes such a date: the parsers treat
// it as absent.
bool InClockRange(int year) { return year >= 1678 && year <= 2261; }

}  // namespace

std::optional<std::chrono::system_clock::time_point> ParseIsoTime(std::string_view s) {
  int y, mo, d, h, mi, sec, consumed = 0;
  std::string text(s);
  // The %n conversion is not counted in the result, so six means that every date and time field
  // was read. It also records where the fraction may begin.
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &sec,
                  &consumed) != 6) {
    return std::nullopt;
  }
  std::chrono::nanoseconds frac{0};
  size_t i = static_cast<size_t>(consumed);
  if (i < text.size() && text[i] == '.') {
    // Nanoseconds for the first digit after the point: ".25" adds 200000000 and then 50000000.
    // After nine digits the scale reaches 0 and further digits add nothing.
    int64_t scale = 100000000;
    for (++i; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
      frac += std::chrono::nanoseconds((text[i] - '0') * scale);
      scale /= 10;
    }
  }
  // Must come before the sum below, which is computed in nanoseconds and would overflow for
  // distant years.
  if (!InClockRange(y)) return std::nullopt;
  std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(mo),
                                  std::chrono::day(d)};
  // Rejects dates the calendar lacks, such as month 13 or 30 February.
  if (!ymd.ok()) return std::nullopt;
  auto tp = std::chrono::sys_days(ymd) + std::chrono::hours(h) + std::chrono::minutes(mi) +
            std::chrono::seconds(sec);
  // The sum is in nanoseconds, while the system clock's own unit may be coarser on some platforms.
  return std::chrono::time_point_cast<std::chrono::system_clock::duration>(tp + frac);
}

std::optional<std::chrono::system_clock::time_point> ParseHttpDate(std::string_view s) {
  struct tm tm = {};
  std::string text(s);
  const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S", &tm);
  if (end == nullptr || !InClockRange(tm.tm_year + 1900)) return std::nullopt;
  // timegm reads the fields as UTC, where mktime would shift them by the local time zone. The zone
  // name after the seconds is not parsed.
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

std::string TrimQuotes(std::string_view etag) {
  // The length test keeps a lone quote from being taken as both ends of a pair. A weak tag that
  // begins with W/ is returned unchanged.
  if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') {
    etag = etag.substr(1, etag.size() - 2);
  }
  return std::string(etag);
}

S3Error ApiError(long status, const std::string& body, std::string_view not_found_code) {
  std::string code, message;
  if (!body.empty()) {
    pugi::xml_document doc;
    // A body that is not XML, such as a gateway's HTML page, leaves the code empty and falls
    // through to the status. So does XML without an Error element, because a missing node reads as
    // empty text.
    if (doc.load_buffer(body.data(), body.size())) {
      pugi::xml_node e = doc.child("Error");
      code = e.child_value("Code");
      message = e.child_value("Message");
    }
  }
  if (code.empty()) {
    switch (status) {
      case 301: code = "PermanentRedirect"; break;
      case 400: code = "BadRequest"; break;
      case 403:
        code = "AccessDenied";
        message = message.empty() ? "Access Denied." : message;
        break;
      // Status 404 alone does not say what is missing, so the caller names it: a bucket or a key.
      case 404: code = std::string(not_found_code); break;
      case 405: code = "MethodNotAllowed"; break;
      case 409: code = "Conflict"; break;
      case 412: code = "PreconditionFailed"; break;
      case 429: code = "SlowDown"; break;
      case 500: code = "InternalError"; break;
      case 501: code = "NotImplemented"; break;
      case 503: code = "ServiceUnavailable"; break;
      // For example, a 502 without a usable body becomes "Status502".
      default: code = pkg::Sprintf("Status%d", status);
    }
    if (message.empty()) {
      if (code == "NoSuchBucket") {
        message = "The specified bucket does not exist.";
      } else if (code == "NoSuchKey") {
        message = "The specified key does not exist.";
      } else {
        message = pkg::Sprintf("the store answered status %d", status);
      }
    }
  }
  // Built before the next line moves `code` away. A body with a code but no message gives the code
  // alone.
  std::string text = message.empty() ? code : code + ": " + message;
  return MakeError(std::move(code), static_cast<int>(status), std::move(text));
}

bool RetryableCode(std::string_view code, int status) {
  // Checked apart from the code so that a gateway's 502 or 504 is retried without any S3 code. The
  // codes below catch temporary failures sent under another status, such as RequestTimeout with
  // 400.
  if (status == 429 || status == 500 || status == 502 || status == 503 || status == 504) {
    return true;
  }
  return code == "SlowDown" || code == "RequestTimeout" || code == "InternalError" ||
         code == "ServiceUnavailable" || code == "Throttling";
}

}  // namespace repositories::s3
