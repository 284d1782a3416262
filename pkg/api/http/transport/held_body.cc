#include "pkg/api/http/transport/held_body.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace pkg::api::httpserver {

bool HeldBody::TryReserve(uint64_t n) {
  if (!budget_.TryTake(n)) return false;
  reserved_ += n;
  return true;
}

std::span<char> HeldBody::Room(uint64_t limit) {
  if (received_ >= limit) return {};
  if (blocks_.empty() || blocks_.back().size == blocks_.back().capacity) {
    // A new block, never past what is reserved.
    const uint64_t left = reserved_ - allocations_;
    if (left == 0) return {};
    Block b;
    b.capacity = static_cast<size_t>(std::min<uint64_t>(kBlockBytes, left));
    b.data = std::make_unique_for_overwrite<char[]>(b.capacity);
    allocations_ += b.capacity;
    allocated_ += b.capacity;
    blocks_.push_back(std::move(b));
  }
  Block& b = blocks_.back();
  const size_t n = static_cast<size_t>(std::min<uint64_t>(b.capacity - b.size, limit - received_));
  return {b.data.get() + b.size, n};
}

void HeldBody::Commit(size_t n) {
  blocks_.back().size += n;
  received_ += n;
}

void HeldBody::Append(const char* data, size_t n) {
  while (n > 0) {
    std::span<char> room = Room(UINT64_MAX);
    if (room.empty()) return;
    const size_t take = std::min(n, room.size());
    std::memcpy(room.data(), data, take);
    Commit(take);
    data += take;
    n -= take;
  }
}

void HeldBody::Release() {
  blocks_.clear();
  front_pos_ = 0;
  received_ = allocated_ = allocations_ = 0;
  read_any_ = false;
  error_.reset();
  if (reserved_ > 0) budget_.Give(std::exchange(reserved_, 0));
}

void HeldBody::FreeFront() {
  allocated_ -= blocks_.front().capacity;
  blocks_.pop_front();
  front_pos_ = 0;
}

Result<size_t> HeldBody::Read(std::span<char> dst) {
  read_any_ = true;
  size_t n = 0;
  while (n < dst.size() && !blocks_.empty()) {
    Block& b = blocks_.front();
    const size_t take = std::min(dst.size() - n, b.size - front_pos_);
    std::memcpy(dst.data() + n, b.data.get() + front_pos_, take);
    n += take;
    front_pos_ += take;
    if (front_pos_ == b.size) FreeFront();
  }
  if (n > 0) return n;
  if (error_) return Fail(*error_);
  return size_t{0};
}

std::optional<std::string> HeldBody::TakeAll() {
  if (error_ || read_any_) return std::nullopt;
  read_any_ = true;
  std::string all;
  // The bytes written make the size (this library version hands the
  // operation the capacity, not the size asked for).
  all.resize_and_overwrite(static_cast<size_t>(received_), [&](char* out, size_t) {
    size_t at = 0;
    while (!blocks_.empty()) {
      const Block& b = blocks_.front();
      std::memcpy(out + at, b.data.get(), b.size);
      at += b.size;
      FreeFront();
    }
    return at;
  });
  return all;
}

}  // namespace pkg::api::httpserver
