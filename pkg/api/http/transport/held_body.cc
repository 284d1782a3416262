/*
 * Keeps three marks over one string: reserved_ caps what may be written, used_ is what has arrived
 * and pos_ what has been read. Budget is taken before storage grows.
 */
#include "pkg/api/http/transport/held_body.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace pkg::api::httpserver {

bool HeldBody::TryReserve(uint64_t n) {
  if (!budget_.TryTake(n)) return false;
  reserved_ += n;
  data_.reserve(reserved_);
  return true;
}

std::span<char> HeldBody::Room(size_t limit) {
  // With 4096 bytes reserved, a limit of 1000 and 600 received, the span is 400 bytes.
  const size_t end = static_cast<size_t>(std::min<uint64_t>(reserved_, limit));
  if (end <= used_) return {};
  if (data_.size() < end) data_.resize(end);
  return {data_.data() + used_, end - used_};
}

void HeldBody::Complete() { data_.resize(used_); }

void HeldBody::CompleteWith(const Error& e) {
  Complete();
  error_ = e;
}

void HeldBody::Release() {
  data_ = std::string();
  used_ = pos_ = 0;
  error_.reset();
  if (reserved_ > 0) budget_.Give(std::exchange(reserved_, 0));
}

Result<size_t> HeldBody::Read(std::span<char> dst) {
  if (pos_ < data_.size()) {
    const size_t n = std::min(dst.size(), data_.size() - pos_);
    std::memcpy(dst.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  if (error_) return Fail(*error_);
  return size_t{0};
}

std::optional<std::string> HeldBody::TakeAll() {
  if (error_ || pos_ != 0) return std::nullopt;
  // pos_ keeps the old size while data_ becomes empty, so a later Read() reports the end.
  pos_ = data_.size();
  return std::exchange(data_, std::string());
}

}  // namespace pkg::api::httpserver
