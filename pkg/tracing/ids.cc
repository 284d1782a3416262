/*
 * Makes random trace and span IDs and decodes IDs from hex text. A thread's generator is built and
 * seeded on its first draw, then reused for both kinds of ID. Drawing repeats until the ID is
 * valid, so callers never see an all-zero one. Decoding is independent of the generator.
 */
#include "pkg/tracing/ids.h"

#include <sys/random.h>

#include <cstring>
#include <random>
#include <span>

#include "pkg/core/strings.h"

namespace pkg::tracing {
namespace {

// xoshiro256** (Blackman and Vigna): fast, 256 bits of state, passes the
// usual statistical batteries. Each thread seeds its own from getrandom().
class Xoshiro256 {
 public:
  Xoshiro256() {
    for (;;) {
      size_t got = 0;
      auto* p = reinterpret_cast<unsigned char*>(s_);
      while (got < sizeof s_) {
        ssize_t n = getrandom(p + got, sizeof s_ - got, 0);
        if (n > 0) got += static_cast<size_t>(n);
        if (n < 0 && errno != EINTR) break;
      }
      if (got < sizeof s_) {
        // No kernel source (should not happen on Linux >= 3.17): fall back
        // to the C++ library's device.
        std::random_device rd;
        for (auto& w : s_) w = (uint64_t{rd()} << 32) ^ rd();
      }
      // An all-zero state is a fixed point: Next() would return 0 forever and the retry loops in
      // NewTraceID and NewSpanID would never end.
      if ((s_[0] | s_[1] | s_[2] | s_[3]) != 0) break;
    }
  }

  uint64_t Next() {
    const uint64_t result = Rotl(s_[1] * 5, 7) * 9;
    const uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = Rotl(s_[3], 45);
    return result;
  }

 private:
  static uint64_t Rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  uint64_t s_[4];
};

Xoshiro256& ThreadGenerator() {
  thread_local Xoshiro256 gen;
  return gen;
}

void Fill(uint8_t* out, size_t n) {
  auto& gen = ThreadGenerator();
  // Writes whole 8-byte words, so n must be a multiple of 8: 16 takes two draws, 8 takes one.
  for (size_t i = 0; i < n; i += 8) {
    uint64_t v = gen.Next();
    std::memcpy(out + i, &v, 8);
  }
}

}  // namespace

TraceID NewTraceID() {
  TraceID id;
  do Fill(id.bytes.data(), id.bytes.size());
  while (!id.IsValid());
  return id;
}

SpanID NewSpanID() {
  SpanID id;
  do Fill(id.bytes.data(), id.bytes.size());
  while (!id.IsValid());
  return id;
}

bool ParseHexID(std::string_view hex, std::span<uint8_t> out) {
  if (hex.size() != out.size() * 2) return false;
  for (size_t i = 0; i < out.size(); ++i) {
    const int hi = HexValue(hex[2 * i], HexDigits::kLowerOnly);
    const int lo = HexValue(hex[2 * i + 1], HexDigits::kLowerOnly);
    // On failure, bytes decoded before the bad digit stay in `out`. All-zero input is accepted, so
    // validity is the caller's check.
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

}  // namespace pkg::tracing
