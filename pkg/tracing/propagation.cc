/*
 * Carries span contexts across process borders as W3C trace-context headers. Extract parses
 * traceparent, adds tracestate if that parses too, and returns a context holding the result as a
 * remote parent; Inject formats the current span's context back into the carrier. One atomic
 * pointer selects the propagator for the whole process, and a no-op stands in while it is null.
 * Readers take no lock and hold no reference, so an installed propagator must never be destroyed.
 */
#include "pkg/tracing/propagation.h"

#include <atomic>
#include <mutex>

#include "pkg/core/strings.h"
#include "pkg/tracing/ids.h"

namespace pkg::tracing {
namespace {

bool IsLcAlpha(char c) { return c >= 'a' && c <= 'z'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsKeyChar(char c) {
  return IsLcAlpha(c) || IsDigit(c) || c == '_' || c == '-' || c == '*' || c == '/';
}

// key = simple-key / multi-tenant-key (W3C trace-context, section 3.3.1.3.1)
bool ValidKey(std::string_view key) {
  // Splits at the first "@". A second one lands in the system part, where IsKeyChar rejects it.
  size_t at = key.find('@');
  if (at == std::string_view::npos) {
    if (key.empty() || key.size() > 256 || !IsLcAlpha(key[0])) return false;
    for (char c : key.substr(1)) {
      if (!IsKeyChar(c)) return false;
    }
    return true;
  }
  std::string_view tenant = key.substr(0, at), system = key.substr(at + 1);
  // A tenant may start with a digit, unlike a simple key: "1a@b" is valid and "1a" is not. The
  // limits add up to the same total, 241 + 1 + 14 = 256.
  if (tenant.empty() || tenant.size() > 241 || !(IsLcAlpha(tenant[0]) || IsDigit(tenant[0]))) {
    return false;
  }
  for (char c : tenant.substr(1)) {
    if (!IsKeyChar(c)) return false;
  }
  if (system.empty() || system.size() > 14 || !IsLcAlpha(system[0])) return false;
  for (char c : system.substr(1)) {
    if (!IsKeyChar(c)) return false;
  }
  return true;
}

// value = 0*255(chr) nblk-chr; chr = %x20 / nblk-chr;
// nblk-chr = %x21-2B / %x2D-3C / %x3E-7E
bool ValidValue(std::string_view v) {
  if (v.empty() || v.size() > 256 || v.back() == ' ') return false;
  for (char c : v) {
    // Bytes from 0x80 up fail whether char is signed (negative, below 0x20) or unsigned (above
    // 0x7e).
    if (c < 0x20 || c > 0x7e || c == ',' || c == '=') return false;
  }
  return true;
}

class NoopPropagator final : public TextMapPropagator {
 public:
  void Inject(const Context&, TextMapCarrier&) const override {}
  Context Extract(const Context& ctx, const TextMapCarrier&) const override { return ctx; }
  std::vector<std::string> Fields() const override { return {}; }
};

class TraceContextPropagator final : public TextMapPropagator {
 public:
  void Inject(const Context& ctx, TextMapCarrier& carrier) const override {
    Span span = SpanFromContext(ctx);
    if (!span.data()) return;
    SpanContext sc = span.GetSpanContext();
    if (!sc.IsValid()) return;
    if (!sc.trace_state.empty()) carrier.Set(kTraceStateHeader, sc.trace_state);
    carrier.Set(kTraceParentHeader, FormatTraceParent(sc));
  }

  Context Extract(const Context& ctx, const TextMapCarrier& carrier) const override {
    std::optional<SpanContext> sc = ParseTraceParent(carrier.Get(kTraceParentHeader));
    // Without a valid traceparent the tracestate is not even read, since it has no meaning alone.
    if (!sc) return ctx;
    if (std::string_view ts = carrier.Get(kTraceStateHeader); !ts.empty()) {
      // A malformed tracestate is dropped and the trace still continues.
      if (auto parsed = ParseTraceState(ts)) sc->trace_state = std::move(*parsed);
    }
    sc->remote = true;
    return ContextWithRemoteSpanContext(ctx, std::move(*sc));
  }

  std::vector<std::string> Fields() const override {
    return {std::string(kTraceParentHeader), std::string(kTraceStateHeader)};
  }
};

const NoopPropagator kNoop;
std::atomic<const TextMapPropagator*> g_propagator{nullptr};

}  // namespace

std::string_view MetadataCarrier::Get(std::string_view key) const {
  for (const auto& [k, v] : md_) {
    // The view points into the metadata and is valid only until that entry changes.
    if (pkg::EqualFold(k, key)) return v;
  }
  return {};
}

// Overwrites the first match in place, keeping its key's spelling, and erases later ones. Setting
// "a" to 9 in {a:1, A:2, b:3} leaves {a:9, b:3}.
void MetadataCarrier::Set(std::string_view key, std::string_view value) {
  bool done = false;
  for (auto it = md_.begin(); it != md_.end();) {
    if (!pkg::EqualFold(it->first, key)) {
      ++it;
    } else if (!done) {
      it->second.assign(value);
      done = true;
      ++it;
    } else {
      it = md_.erase(it);
    }
  }
  if (!done) md_.emplace_back(std::string(key), std::string(value));
}

std::optional<SpanContext> ParseTraceParent(std::string_view h) {
  // version "-" trace-id "-" parent-id "-" trace-flags
  constexpr size_t kLen = 55;
  // The length is checked first, so the indexing stays in range. The dashes follow fields of 2, 32
  // and 16 characters, at 2, 35 and 52.
  if (h.size() < kLen || h[2] != '-' || h[35] != '-' || h[52] != '-') return std::nullopt;
  uint8_t version = 0, flags = 0;
  if (!ParseHexID(h.substr(0, 2), std::span<uint8_t>(&version, 1))) return std::nullopt;
  if (version == 0xff) return std::nullopt;
  // Version 00 has exactly four fields; later versions may append fields
  // after a "-", which this reader ignores.
  if (version == 0 && h.size() != kLen) return std::nullopt;
  // For version 01, a tail of "-extra" is accepted, but "x" directly after the flags is not.
  if (h.size() > kLen && h[kLen] != '-') return std::nullopt;
  SpanContext sc;
  if (!ParseHexID(h.substr(3, 32), sc.trace_id.bytes)) return std::nullopt;
  if (!ParseHexID(h.substr(36, 16), sc.span_id.bytes)) return std::nullopt;
  if (!ParseHexID(h.substr(53, 2), std::span<uint8_t>(&flags, 1))) return std::nullopt;
  if (!sc.IsValid()) return std::nullopt;
  // Drops the flag bits other than sampled, so unknown ones are not passed on.
  sc.flags = flags & kFlagSampled;
  return sc;
}

std::optional<std::string> ParseTraceState(std::string_view value) {
  constexpr size_t kMaxMembers = 32;
  std::vector<std::pair<std::string_view, std::string_view>> members;
  while (true) {
    size_t comma = value.find(',');
    std::string_view member = pkg::TrimBlanks(value.substr(0, comma));
    // Empty members are skipped and do not count towards the limit: "a=1, ,b=2" gives "a=1,b=2".
    // Input made only of commas and blanks gives an empty string, not nullopt.
    if (!member.empty()) {
      size_t eq = member.find('=');
      if (eq == std::string_view::npos) return std::nullopt;
      std::string_view k = member.substr(0, eq), v = member.substr(eq + 1);
      if (!ValidKey(k) || !ValidValue(v)) return std::nullopt;
      for (const auto& m : members) {
        if (m.first == k) return std::nullopt;  // duplicate keys are not allowed
      }
      // Thirty-two members are accepted; a 33rd rejects the whole value instead of cutting it
      // short.
      if (members.size() == kMaxMembers) return std::nullopt;
      members.emplace_back(k, v);
    }
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  std::string out;
  for (const auto& [k, v] : members) {
    if (!out.empty()) out += ',';
    out.append(k).append("=").append(v);
  }
  return out;
}

std::string FormatTraceParent(const SpanContext& sc) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "00-";
  out += sc.trace_id.Hex();
  out += '-';
  out += sc.span_id.Hex();
  out += '-';
  uint8_t f = sc.flags & kFlagSampled;
  out += kHex[f >> 4];
  out += kHex[f & 15];
  return out;
}

std::shared_ptr<const TextMapPropagator> NewTraceContextPropagator() {
  return std::make_shared<TraceContextPropagator>();
}

const TextMapPropagator& GetTextMapPropagator() {
  // Acquire pairs with the release store in SetTextMapPropagator, so a reader sees a fully built
  // object.
  const TextMapPropagator* p = g_propagator.load(std::memory_order_acquire);
  return p ? *p : kNoop;
}

void SetTextMapPropagator(std::shared_ptr<const TextMapPropagator> p) {
  static std::mutex mu;
  static std::vector<std::shared_ptr<const TextMapPropagator>> keep;
  std::lock_guard lock(mu);
  // The list only grows, by one entry per installation, because a reader may still use a replaced
  // propagator. The lock guards it against concurrent calls.
  if (p) keep.push_back(p);
  g_propagator.store(p.get(), std::memory_order_release);
}

}  // namespace pkg::tracing
