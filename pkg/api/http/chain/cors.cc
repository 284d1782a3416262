/*
 * Builds the middleware that picks the CORS response headers from the request's Origin and decides
 * whether the rest of the chain runs. CORS joins the configured lists into header values up front,
 * and its handlers share them read-only. Each request with an Origin goes through AllowOrigin,
 * which tries literal entries before it turns to WildcardMatch.
 */
#include "pkg/api/http/chain/cors.h"

namespace pkg::api::httpserver {

namespace {

// Length of the UTF-8 sequence starting with byte `c` (1 for stray bytes).
size_t SequenceLength(unsigned char c) {
  if (c >= 0xF0 && c <= 0xF7) return 4;
  // Bytes from 0xF8 up also land here and count as stray. Below, 0xC0 and 0xC1 fall through to 1,
  // since no valid UTF-8 sequence starts with them.
  if (c >= 0xE0) return c <= 0xEF ? 3 : 1;
  if (c >= 0xC2) return 2;
  return 1;
}

std::string Join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& s : items) {
    if (!out.empty()) out.push_back(',');
    out.append(s);
  }
  return out;
}

}  // namespace

// Greedy matching with a single point of return: on a mismatch only the last "*" is widened,
// because a longer run for an earlier one could not match more. For "*.a.b" on "x.a.a.b" the first
// try from offset 1 fails at the second "a", and the try from offset 3 succeeds.
bool WildcardMatch(std::string_view pattern, std::string_view text) {
  size_t p = 0, t = 0;
  // Position after the last "*" and the text position it was tried from.
  size_t star_p = std::string_view::npos, star_t = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star_p = ++p;
      star_t = t;
      continue;
    }
    if (p < pattern.size() && pattern[p] == '?') {
      // The minimum keeps t inside the text when it ends in the middle of a sequence.
      size_t len = std::min(SequenceLength(static_cast<unsigned char>(text[t])), text.size() - t);
      ++p;
      t += len;
      continue;
    }
    if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
      continue;
    }
    if (star_p == std::string_view::npos) return false;
    // Let the last "*" take one more byte and retry.
    p = star_p;
    t = ++star_t;
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // The text is used up here, so whatever remains of the pattern after trailing stars has nothing
  // to match.
  return p == pattern.size();
}

std::optional<std::string> AllowOrigin(const std::vector<std::string>& allowed,
                                       std::string_view origin) {
  static const std::vector<std::string> kAny = {"*"};
  const auto& list = allowed.empty() ? kAny : allowed;
  // Order matters: with "*" listed before an exact origin the answer is "*", with the exact entry
  // first it is the origin itself.
  for (const auto& entry : list) {
    if (entry == "*") return std::string("*");
    if (entry == origin) return std::string(origin);
  }
  if (origin.find("://") != std::string_view::npos && origin.size() <= 253 + 3 + 5) {
    for (const auto& entry : list) {
      if (entry != "*" && WildcardMatch(entry, origin)) return std::string(origin);
    }
  }
  return std::nullopt;
}

Middleware CORS(CORSConfig config) {
  struct Prepared {
    std::vector<std::string> origins;
    std::string methods;
    std::string headers;
    std::string expose;
    bool credentials;
  };
  auto prep = std::make_shared<const Prepared>(
      Prepared{config.allow_origins, Join(config.allow_methods), Join(config.allow_headers),
               Join(config.expose_headers), config.allow_credentials});
  return [prep](Handler next) -> Handler {
    return [prep, next = std::move(next)](Request& r) -> Status {
      Headers& out = r.response().header();
      // Added before any return, so that caches also keep apart the answers that carry no CORS
      // headers.
      out.Add("Vary", "Origin");
      const bool preflight = r.method() == "OPTIONS";
      if (preflight && !r.allowed_methods().empty()) out.Set("Allow", r.allowed_methods());

      const std::string* origin = r.header().Find("Origin");
      if (origin == nullptr || origin->empty()) {
        if (!preflight) return next(r);
        r.response().NoContent(204);
        return Ok();
      }
      auto allow = AllowOrigin(prep->origins, *origin);
      if (!allow) {
        if (!preflight) return next(r);
        r.response().NoContent(204);
        return Ok();
      }
      out.Set("Access-Control-Allow-Origin", std::move(*allow));
      if (prep->credentials) out.Set("Access-Control-Allow-Credentials", "true");
      if (!preflight) {
        if (!prep->expose.empty()) out.Set("Access-Control-Expose-Headers", prep->expose);
        return next(r);
      }
      out.Add("Vary", "Access-Control-Request-Method");
      out.Add("Vary", "Access-Control-Request-Headers");
      out.Set("Access-Control-Allow-Methods", prep->methods);
      out.Set("Access-Control-Allow-Headers", prep->headers);
      r.response().NoContent(204);
      return Ok();
    };
  };
}

}  // namespace pkg::api::httpserver
