// Tokens the catalogue resolved, reused for a short while.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "pkg/core/uuid.h"

namespace adapters::video_api {

// A bounded map from bearer token to the user the catalogue resolved it to.
// An entry is good for `ttl` from when it was put, however often it is used;
// when the cache holds `capacity` entries, putting one more drops the least
// recently used. Only successful lookups belong here: a refusal is never put,
// so a token the catalogue refused is asked about again every time. Holds the
// user ID only, in memory; nothing is logged.
//
// Thread safety: safe for concurrent use (one mutex, held for a map lookup).
class TokenCache {
 public:
  using Clock = std::chrono::steady_clock;

  TokenCache(std::chrono::nanoseconds ttl, size_t capacity,
             std::function<Clock::time_point()> now = Clock::now);
  TokenCache(const TokenCache&) = delete;
  TokenCache& operator=(const TokenCache&) = delete;

  // The user of `token` while its entry is good; nullopt otherwise (an
  // expired entry is dropped).
  std::optional<pkg::Uuid> Find(std::string_view token);
  // Remembers that `token` belongs to `user`, for ttl from now.
  void Put(std::string_view token, const pkg::Uuid& user);

  size_t size() const;

 private:
  struct Entry {
    std::string token;
    pkg::Uuid user;
    Clock::time_point expires;
  };
  using List = std::list<Entry>;

  const std::chrono::nanoseconds ttl_;
  const size_t capacity_;
  const std::function<Clock::time_point()> now_;

  mutable std::mutex mu_;
  List lru_;  // most recently used first
  // Keys view the tokens held by the list's nodes, which never move.
  std::unordered_map<std::string_view, List::iterator> index_;
};

}  // namespace adapters::video_api
