/*
 * Builds attribute maps from the program name, the environment and tag lists, and overlays one map
 * on another. The functions share no state and return their result by value, so precedence depends
 * only on the order in which a caller passes maps to Merge. Percent-decoding applies to values in
 * the environment list, not to keys or the separate service name.
 */
#include "pkg/tracing/resource.h"

#include <errno.h>

#include <cstdlib>

#include "pkg/core/strings.h"

namespace pkg::tracing {
namespace {

std::optional<std::string> PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // Both digits must be present: "a%4" fails since 1 + 2 >= 3, while "%41" passes and yields
    // 'A'.
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi << 4 | lo);
    i += 2;
  }
  return out;
}

}  // namespace

Resource DefaultResource() {
  Resource r;
  r.attributes["service.name"] = std::string("unknown_service:") + program_invocation_short_name;
  r.attributes["telemetry.sdk.language"] = "cpp";
  return r;
}

Resource ResourceFromEnvironment(std::optional<Error>* error) {
  Resource r;
  std::string invalid;
  if (const char* env = std::getenv("OTEL_RESOURCE_ATTRIBUTES"); env && *env) {
    std::string_view list = env;
    for (;;) {
      size_t comma = list.find(',');
      std::string_view entry = list.substr(0, comma);
      size_t eq = entry.find('=');
      std::string_view key =
          eq == std::string_view::npos ? "" : pkg::TrimBlanks(entry.substr(0, eq));
      if (key.empty()) {
        // A blank entry, such as a trailing comma leaves, is skipped silently; "abc" and "=x" are
        // reported.
        if (!pkg::TrimBlanks(entry).empty() || eq != std::string_view::npos) {
          if (!invalid.empty()) invalid += ' ';
          invalid.append(entry);
        }
      } else {
        std::string_view raw = pkg::TrimBlanks(entry.substr(eq + 1));
        auto value = PercentDecode(raw);
        // The fallback keeps surrounding blanks, unlike the decoded value.
        r.attributes[std::string(key)] =
            value ? std::move(*value) : std::string(entry.substr(eq + 1));
      }
      // Must precede the advance: npos + 1 wraps to 0, so the last entry would be parsed forever.
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
  }
  if (const char* name = std::getenv("OTEL_SERVICE_NAME"); name && *name) {
    r.attributes["service.name"] = name;
  }
  if (error != nullptr) {
    if (invalid.empty()) {
      // Clears any error the caller's variable already held.
      error->reset();
    } else {
      error->emplace("partial resource: missing value: [" + invalid + "]");
    }
  }
  return r;
}

Resource Merge(Resource base, const Resource& update) {
  for (const auto& [k, v] : update.attributes) base.attributes[k] = v;
  return base;
}

Resource ResourceFromTags(const std::vector<std::pair<std::string, std::string>>& tags) {
  Resource r;
  for (const auto& [k, v] : tags) r.attributes[k] = v;
  return r;
}

}  // namespace pkg::tracing
