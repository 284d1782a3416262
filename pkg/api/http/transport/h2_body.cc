/*
 * Queues body chunks under one mutex, with a reader that blocks on a condition variable until
 * bytes, the end or a failure arrive. Bytes move from held_ to consumed_ as they are read and
 * leave through TakeConsumed or Discard. The on_consumed_ callback runs after the lock is
 * released, so it may call back into this object.
 */
#include "pkg/api/http/transport/h2_body.h"

#include <cstring>

namespace pkg::api::httpserver {

void H2Body::Append(const char* data, size_t n) {
  if (n == 0) return;
  {
    std::lock_guard lock(mu_);
    chunks_.emplace_back(data, n);
    held_ += n;
  }
  cv_.notify_all();
}

void H2Body::End() {
  {
    std::lock_guard lock(mu_);
    ended_ = true;
  }
  cv_.notify_all();
}

void H2Body::FailWith(const Error& e) {
  {
    std::lock_guard lock(mu_);
    if (!error_) error_ = e;
  }
  cv_.notify_all();
}

bool H2Body::failed() const {
  std::lock_guard lock(mu_);
  return error_.has_value();
}

size_t H2Body::TakeConsumed() {
  std::lock_guard lock(mu_);
  report_pending_ = false;
  return std::exchange(consumed_, 0);
}

size_t H2Body::Discard() {
  std::lock_guard lock(mu_);
  // consumed_ is cleared too, so a report still pending finds 0 and the same bytes are not counted
  // twice.
  const size_t n = held_ + consumed_;
  chunks_.clear();
  front_pos_ = held_ = consumed_ = 0;
  return n;
}

Result<size_t> H2Body::Read(std::span<char> dst) {
  bool report = false;
  size_t n = 0;
  {
    std::unique_lock lock(mu_);
    // The idle limit counts from the last byte that arrived: each arrival
    // wakes the wait and starts it again.
    while (held_ == 0 && !ended_ && !error_) {
      if (cv_.wait_for(lock, idle_timeout_) == std::cv_status::timeout && held_ == 0 && !ended_ &&
          !error_) {
        error_ = NewHTTPError(408);
      }
    }
    // Held bytes come before a failure: with 5 held and an error set, reads deliver the 5 first.
    if (held_ == 0) {
      if (error_) return Fail(*error_);
      return size_t{0};
    }
    while (n < dst.size() && held_ > 0) {
      std::string& front = chunks_.front();
      const size_t take = std::min(dst.size() - n, front.size() - front_pos_);
      std::memcpy(dst.data() + n, front.data() + front_pos_, take);
      n += take;
      front_pos_ += take;
      held_ -= take;
      if (front_pos_ == front.size()) {
        chunks_.pop_front();
        front_pos_ = 0;
      }
    }
    read_any_ = true;
    consumed_ += n;
    // Two reads of 100 bytes before TakeConsumed trigger one report, which then collects 200.
    if (!report_pending_) report = report_pending_ = true;
  }
  if (report) on_consumed_();
  return n;
}

std::optional<std::string> H2Body::TakeAll() {
  bool report = false;
  std::string all;
  {
    std::lock_guard lock(mu_);
    // After a Read only the rest would be left, so this refuses and leaves the queue untouched.
    if (!ended_ || error_ || read_any_) return std::nullopt;
    read_any_ = true;
    if (chunks_.size() == 1) {
      all = std::move(chunks_.front());
    } else {
      all.reserve(held_);
      for (const auto& c : chunks_) all.append(c);
    }
    chunks_.clear();
    consumed_ += std::exchange(held_, 0);
    if (consumed_ > 0 && !report_pending_) report = report_pending_ = true;
  }
  if (report) on_consumed_();
  return all;
}

}  // namespace pkg::api::httpserver
