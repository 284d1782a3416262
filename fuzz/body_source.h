// A request body served from memory in pieces of a chosen size, so that
// readers meet every split of their input across reads.
#pragma once

#include <algorithm>
#include <cstring>
#include <span>
#include <string_view>

#include "pkg/api/http/request.h"

namespace fuzz {

class PiecewiseBody final : public pkg::api::httpserver::BodySource {
 public:
  PiecewiseBody(std::string_view bytes, size_t piece) : bytes_(bytes), piece_(piece ? piece : 1) {}

  pkg::Result<size_t> Read(std::span<char> dst) override {
    size_t n = std::min({dst.size(), piece_, bytes_.size()});
    if (n == 0) return size_t{0};  // an empty field may have no storage at all
    std::memcpy(dst.data(), bytes_.data(), n);
    bytes_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view bytes_;
  size_t piece_;
};

// A piece size from one byte of input: 1 to 256 bytes.
inline size_t PieceSize(std::string_view field) {
  return field.empty() ? 4096 : static_cast<unsigned char>(field[0]) + 1;
}

}  // namespace fuzz
