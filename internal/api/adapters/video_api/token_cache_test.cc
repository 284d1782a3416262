/*
 * Checks the token cache's expiry, eviction and key matching on a clock moved by hand, and its
 * locking with several threads on the real clock. Expiry is reached by moving `now`, without
 * sleeping.
 */
#include "internal/api/adapters/video_api/token_cache.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace adapters::video_api {
namespace {

using namespace std::chrono_literals;

// A cache on a clock the test moves by hand.
struct Fixture {
  // The cache's clock reads this through the captured `this`, so moving it takes effect at the
  // next Find or Put.
  TokenCache::Clock::time_point now{};
  TokenCache cache;
  Fixture(std::chrono::nanoseconds ttl, size_t capacity)
      : cache(ttl, capacity, [this] { return now; }) {}
};

pkg::Uuid User(int n) {
  std::array<uint8_t, 16> bytes{};
  // Only the last byte varies, so values from 0 to 255 give distinct users.
  bytes[15] = static_cast<uint8_t>(n);
  return pkg::Uuid(bytes);
}

TEST(TokenCache, EntryLastsTheTTLFromWhenItWasPutNotFromItsLastUse) {
  Fixture f(5s, 10);
  f.cache.Put("t", User(1));
  f.now += 4s;
  EXPECT_EQ(f.cache.Find("t"), User(1));
  // 4.999 s after the Put; one more millisecond makes exactly 5 s, where the entry already counts
  // as expired.
  f.now += 999ms;
  EXPECT_EQ(f.cache.Find("t"), User(1));  // use does not extend it
  f.now += 1ms;
  EXPECT_EQ(f.cache.Find("t"), std::nullopt);
  EXPECT_EQ(f.cache.size(), 0u) << "an expired entry is dropped when met";
  // A new resolution starts a new period.
  f.cache.Put("t", User(2));
  f.now += 4s;
  EXPECT_EQ(f.cache.Find("t"), User(2));
}

TEST(TokenCache, BoundDropsTheLeastRecentlyUsed) {
  Fixture f(1h, 3);
  f.cache.Put("a", User(1));
  f.cache.Put("b", User(2));
  f.cache.Put("c", User(3));
  ASSERT_TRUE(f.cache.Find("a"));  // "b" is now the least recently used
  f.cache.Put("d", User(4));
  EXPECT_EQ(f.cache.size(), 3u);
  EXPECT_EQ(f.cache.Find("b"), std::nullopt);
  EXPECT_EQ(f.cache.Find("a"), User(1));
  EXPECT_EQ(f.cache.Find("c"), User(3));
  EXPECT_EQ(f.cache.Find("d"), User(4));
  // Putting a known token again replaces its user and takes no second slot.
  f.cache.Put("a", User(9));
  EXPECT_EQ(f.cache.size(), 3u);
  EXPECT_EQ(f.cache.Find("a"), User(9));
}

TEST(TokenCache, TokensDifferingOnlyInCaseOrBlanksAreDifferentKeys) {
  Fixture f(1h, 10);
  f.cache.Put("Token", User(1));
  for (const char* other : {"token", "Token ", " Token", "Toke", ""}) {
    EXPECT_EQ(f.cache.Find(other), std::nullopt) << '"' << other << '"';
  }
}

TEST(TokenCache, ManyThreadsAtOnce) {
  TokenCache cache(1h, 64);
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&cache, t] {
      for (int i = 0; i < 5000; ++i) {
        // 7 and 100 share no factor, so each thread walks through all 100 tokens, more than the 64
        // slots hold, and evictions keep happening. The user is derived from the token, so a
        // mixed-up entry shows.
        const std::string token = std::to_string((i * 7 + t) % 100);
        if (auto user = cache.Find(token)) {
          ASSERT_EQ(*user, User(std::stoi(token)));
        } else {
          cache.Put(token, User(std::stoi(token)));
        }
      }
    });
  }
  // Destroying the jthreads joins them, so the size is read after the last Put.
  threads.clear();
  EXPECT_LE(cache.size(), 64u);
}

}  // namespace
}  // namespace adapters::video_api
