// Shared helpers of the fuzz targets: the input as text, its split into
// fields, and a check that stops the run with a message.
//
// Targets that need several inputs (a header and a body, a pattern and a
// text) read them as fields of one input separated by the byte 0x1F, so that
// seeds stay readable and the fuzzer can move bytes between fields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace fuzz {

inline constexpr char kFieldSeparator = '\x1f';

inline std::string_view AsText(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The fields of `text`; at least `count` of them (missing ones are empty).
inline std::vector<std::string_view> Fields(std::string_view text, size_t count) {
  std::vector<std::string_view> out;
  while (true) {
    size_t at = text.find(kFieldSeparator);
    if (at == std::string_view::npos || out.size() + 1 == count) {
      out.push_back(text);
      break;
    }
    out.push_back(text.substr(0, at));
    text.remove_prefix(at + 1);
  }
  while (out.size() < count) out.emplace_back();
  return out;
}

// Ends the run when a property of the code under test does not hold; the
// fuzzer keeps the input that did it.
#define FUZZ_CHECK(cond)                                                            \
  do {                                                                              \
    if (!(cond)) {                                                                  \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                 \
    }                                                                               \
  } while (0)

}  // namespace fuzz
