/*
 * Keeps a list ordered by last use and a hash index into it. Find and Put move a live entry they
 * touch to the front, so the one at the back is the next to go. Both structures change together
 * under the mutex.
 */
#include "internal/api/adapters/video_api/token_cache.h"

namespace adapters::video_api {

TokenCache::TokenCache(std::chrono::nanoseconds ttl, size_t capacity,
                       std::function<Clock::time_point()> now)
    : ttl_(ttl), capacity_(capacity), now_(std::move(now)) {}

std::optional<pkg::Uuid> TokenCache::Find(std::string_view token) {
  const Clock::time_point now = now_();
  std::lock_guard lock(mu_);
  auto it = index_.find(token);
  if (it == index_.end()) return std::nullopt;
  List::iterator entry = it->second;
  if (entry->expires <= now) {
    // The index key views the token in the list node, so it must go before the node does; Put
    // keeps the same order.
    index_.erase(it);
    lru_.erase(entry);
    return std::nullopt;
  }
  lru_.splice(lru_.begin(), lru_, entry);
  return entry->user;
}

void TokenCache::Put(std::string_view token, const pkg::Uuid& user) {
  if (capacity_ == 0) return;
  const Clock::time_point expires = now_() + ttl_;
  std::lock_guard lock(mu_);
  if (auto it = index_.find(token); it != index_.end()) {
    it->second->user = user;
    it->second->expires = expires;
    lru_.splice(lru_.begin(), lru_, it->second);
    return;
  }
  if (lru_.size() >= capacity_) {
    index_.erase(lru_.back().token);
    lru_.pop_back();
  }
  lru_.push_front(Entry{std::string(token), user, expires});
  // The key must view the node's own string, as the caller's `token` may not outlive this call.
  index_.emplace(lru_.front().token, lru_.begin());
}

size_t TokenCache::size() const {
  std::lock_guard lock(mu_);
  return lru_.size();
}

}  // namespace adapters::video_api
