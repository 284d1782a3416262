/*
 * Generates, parses and prints UUIDs through one 16-byte array kept in text order, so byte 0 is
 * the first pair of hex digits. Random bytes come from an engine owned by the calling thread,
 * which needs no lock. Parsing removes a URN prefix or braces, chosen by length, then reads 32
 * bare digits or the hyphenated 36. Printing has a single form, so text parsed from another one
 * comes out canonical.
 */
#include "pkg/core/uuid.h"

#include <random>

#include "pkg/core/strings.h"

namespace pkg {

namespace {

// Generator per thread, seeded from the system's entropy source.
std::mt19937_64& Generator() {
  thread_local std::mt19937_64 gen = [] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), rd(), rd(), rd(), rd(), rd(), rd()};
    return std::mt19937_64(seq);
  }();
  return gen;
}

}  // namespace

Uuid Uuid::NewRandom() {
  std::array<uint8_t, 16> b;
  auto& gen = Generator();
  uint64_t hi = gen(), lo = gen();
  for (int i = 0; i < 8; ++i) {
    b[i] = static_cast<uint8_t>(hi >> (56 - 8 * i));
    b[8 + i] = static_cast<uint8_t>(lo >> (56 - 8 * i));
  }
  // The masks keep 4 random bits here and 6 in byte 8, leaving 122 of 128 random; 0xab becomes
  // 0x4b.
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return Uuid(b);
}

std::optional<Uuid> Uuid::Parse(std::string_view s) {
  if (s.size() == 45) {
    if (s.substr(0, 9) != "urn:uuid:") return std::nullopt;
    s.remove_prefix(9);
  } else if (s.size() == 38) {
    if (s.front() != '{' || s.back() != '}') return std::nullopt;
    s = s.substr(1, 36);
  }
  std::array<uint8_t, 16> b{};
  if (s.size() == 32) {
    for (int i = 0; i < 16; ++i) {
      int h = HexValue(s[2 * i]), l = HexValue(s[2 * i + 1]);
      if (h < 0 || l < 0) return std::nullopt;
      b[i] = static_cast<uint8_t>(h << 4 | l);
    }
    return Uuid(b);
  }
  if (s.size() != 36 || s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') {
    return std::nullopt;
  }
  // Where each byte's first digit sits; a step of 3, as from 6 to 9, jumps a hyphen.
  static constexpr int kOffsets[16] = {0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34};
  for (int i = 0; i < 16; ++i) {
    int h = HexValue(s[kOffsets[i]]), l = HexValue(s[kOffsets[i] + 1]);
    if (h < 0 || l < 0) return std::nullopt;
    b[i] = static_cast<uint8_t>(h << 4 | l);
  }
  return Uuid(b);
}

std::string Uuid::String() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(36, '-');
  int pos = 0;
  for (int i = 0; i < 16; ++i) {
    // The text starts as all hyphens, so skipping a position leaves one: before byte 4, `pos` goes
    // from 8 to 9.
    if (i == 4 || i == 6 || i == 8 || i == 10) ++pos;
    out[pos++] = kHex[bytes_[i] >> 4];
    out[pos++] = kHex[bytes_[i] & 15];
  }
  return out;
}

bool Uuid::IsNil() const {
  for (uint8_t b : bytes_) {
    if (b != 0) return false;
  }
  return true;
}

}  // namespace pkg
