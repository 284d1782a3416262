#include "pkg/api/http/transport/wire.h"

#include <charconv>
#include <cstdio>
#include <ctime>

#include "pkg/tools/errors.h"

namespace pkg::api::httpserver::wire {

// "Date" value of the current second, cached per thread.
std::string_view HTTPDate() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  thread_local time_t last = -1;
  thread_local char text[32];
  time_t now = time(nullptr);
  if (now != last) {
    struct tm tm;
    gmtime_r(&now, &tm);
    snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
             tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    last = now;
  }
  return text;
}

// Appends a header line; CR and LF inside a name or value become blanks so
// that no value can start a header or a message of its own.
void AppendField(std::string& out, std::string_view name, std::string_view value) {
  size_t from = out.size();
  out.append(name).append(": ").append(value);
  for (size_t i = from; i < out.size(); ++i) {
    if (out[i] == '\r' || out[i] == '\n') out[i] = ' ';
  }
  out.append("\r\n");
}

void AppendStatusLine(std::string& out, int status) {
  char num[8];
  auto r = std::to_chars(num, num + sizeof num, status);
  out.append("HTTP/1.1 ").append(num, r.ptr).push_back(' ');
  out.append(tools::StatusText(status)).append("\r\n");
}

bool BodyAllowed(int status) { return status >= 200 && status != 204 && status != 304; }

std::string SimpleText(int status) {
  return std::to_string(status) + " " + std::string(tools::StatusText(status));
}

// A plain answer of the transport itself (malformed requests).
std::string SimpleAnswer(int status) {
  std::string text = SimpleText(status);
  std::string out;
  AppendStatusLine(out, status);
  AppendField(out, "Date", HTTPDate());
  AppendField(out, "Content-Type", "text/plain; charset=utf-8");
  AppendField(out, "Connection", "close");
  AppendField(out, "Content-Length", std::to_string(text.size()));
  out.append("\r\n").append(text);
  return out;
}

}  // namespace pkg::api::httpserver::wire
