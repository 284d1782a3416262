/*
 * Pins down the exact output and edge cases of the JSON writer, message formatting, errors, UUIDs
 * and contexts. The writer and UUID parsing tests run tables of inputs and name the failing input;
 * the context tests derive chains of children and check which of them a cancellation or deadline
 * reaches. Expired deadlines are made with negative timeouts, so no test has to sleep.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <thread>

#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/core/format.h"
#include "pkg/core/json_writer.h"
#include "pkg/core/uuid.h"

namespace pkg {
namespace {

// The cases sit on both sides of the switches to exponent form: 1e-6 is still written out while
// 1e-7 is not, and 1e20 is written out while 1e21 is not. NaN and infinity have no JSON number and
// become null.
TEST(JsonWriter, Numbers) {
  struct Case {
    double in;
    const char* out;
  } cases[] = {
      {0, "0"},
      {1, "1"},
      {-1, "-1"},
      {1.5, "1.5"},
      {0.1, "0.1"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {1e-10, "1e-10"},
      {123456789, "123456789"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.2345e22, "1.2345e+22"},
      {-2.5e-8, "-2.5e-8"},
      {0.3333333333333333, "0.3333333333333333"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendJsonDouble(out, c.in);
    EXPECT_EQ(out, c.out) << c.in;
  }
}

TEST(JsonWriter, Strings) {
  struct Case {
    std::string in;
    const char* out;
  } cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {"<a>&", R"("\u003ca\u003e\u0026")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"Запрещено", "\"Запрещено\""},
      {"\xff", R"("\ufffd")"},
      {"a\xc3", R"("a\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // an encoded surrogate
      {"😀", "\"😀\""},
      {std::string("\0", 1), R"("\u0000")"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendJsonString(out, c.in);
    EXPECT_EQ(out, c.out) << c.in;
  }
}

TEST(JsonWriter, NestingAndCommas) {
  JsonWriter w;
  w.BeginObject().Key("a").Int(-1).Key("b").BeginArray().Uint(2).Bool(true).Null().EndArray();
  // An empty object and a raw fragment must each count as one value, or the comma before the next
  // key would be lost.
  w.Key("c").BeginObject().EndObject().Key("d").Raw("[]").EndObject();
  EXPECT_EQ(w.str(), R"({"a":-1,"b":[2,true,null],"c":{},"d":[]})");
}

TEST(Format, Verbs) {
  Error cause("boom");
  EXPECT_EQ(Sprintf("a %s b %d c %v", "x", 42, true), "a x b 42 c true");
  EXPECT_EQ(Sprintf("%q", "a\"b\n"), R"("a\"b\n")");
  EXPECT_EQ(Sprintf("%w!", cause), "boom!");
  EXPECT_EQ(Sprintf("100%%"), "100%");
  EXPECT_EQ(Sprintf("%s %s", "one"), "one %!s(MISSING)");
  // The largest 64-bit unsigned value would print as -1 if it passed through a signed type.
  EXPECT_EQ(Sprintf("%d", uint64_t{18446744073709551615ull}), "18446744073709551615");
}

TEST(Error, WrapKeepsCauseAndStatus) {
  static const Error kNotFound("not found");
  // Two layers of wrapping, one by prefix and one by %w, so Is() has to follow the chain more than
  // one step to reach the sentinel.
  Error wrapped = Errorf("repository: %w", Error::Wrap("get: ", kNotFound));
  EXPECT_EQ(wrapped.Text(), "repository: get: not found");
  EXPECT_TRUE(wrapped.Is(kNotFound));
  EXPECT_FALSE(Error("not found").Is(kNotFound));  // identity, not text
  EXPECT_EQ(Error::Wrap("x: ", Error("y", 403)).Status(), 403);
  EXPECT_TRUE(wrapped.Contains("not found"));
}

TEST(Uuid, ParseForms) {
  const std::string canonical = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
  const char* accepted[] = {
      "6ba7b810-9dad-11d1-80b4-00c04fd430c8", "6BA7B810-9DAD-11D1-80B4-00C04FD430C8",
      "{6ba7b810-9dad-11d1-80b4-00c04fd430c8}", "urn:uuid:6ba7b810-9dad-11d1-80b4-00c04fd430c8",
      "6ba7b8109dad11d180b400c04fd430c8"};
  for (const char* in : accepted) {
    auto u = Uuid::Parse(in);
    // Stops the test before an empty result is dereferenced below.
    ASSERT_TRUE(u.has_value()) << in;
    EXPECT_EQ(u->String(), canonical);
  }
  // The fifth entry has the right length and number of hyphens, but its first hyphen is one place
  // late, so checking length and digits alone would accept it.
  const char* rejected[] = {"",
                            "xyz",
                            " 6ba7b810-9dad-11d1-80b4-00c04fd430c8",
                            "6ba7b810-9dad-11d1-80b4-00c04fd430cg",
                            "6ba7b8109-dad-11d1-80b4-00c04fd430c8",
                            "(6ba7b810-9dad-11d1-80b4-00c04fd430c8)"};
  for (const char* in : rejected) EXPECT_FALSE(Uuid::Parse(in).has_value()) << in;
}

TEST(Uuid, RandomIsVersion4AndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    std::string s = NewUuidString();
    // Must hold before the fixed positions 14 and 19 are indexed.
    ASSERT_EQ(s.size(), 36u);
    EXPECT_EQ(s[14], '4');
    // The variant's two top bits are 10, which leaves 8, 9, a or b as this hex digit.
    EXPECT_TRUE(s[19] == '8' || s[19] == '9' || s[19] == 'a' || s[19] == 'b');
    seen.insert(s);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

// Lookup compares key addresses, so the tests must store and read through these same objects.
const ContextKey<std::string> kName;
const ContextKey<int> kNumber;

TEST(Context, ValuesCancelAndDeadline) {
  auto base = Context::Background().WithValue(kName, std::string("a"));
  auto [child, cancel] = base.WithCancel();
  // The second name shadows the inherited one for this context only; base still answers "a" below.
  auto grandchild = child.WithValue(kNumber, 7).WithValue(kName, std::string("b"));
  EXPECT_EQ(*grandchild.Value(kName), "b");
  EXPECT_EQ(*grandchild.Value(kNumber), 7);
  EXPECT_EQ(*base.Value(kName), "a");
  EXPECT_EQ(base.Value(kNumber), nullptr);

  EXPECT_FALSE(grandchild.Done());
  cancel();
  // The grandchild has no stop source of its own; it sees the cancellation through the token
  // copied from child.
  EXPECT_TRUE(grandchild.Done());
  EXPECT_TRUE(grandchild.StopToken().stop_requested());
  EXPECT_EQ(grandchild.Err().Text(), "context canceled");
  EXPECT_FALSE(base.Done());

  // Derived from base, not from the cancelled child, whose cancellation would hide the deadline in
  // Err().
  auto expired = base.WithTimeout(std::chrono::milliseconds(-1));
  EXPECT_TRUE(expired.Done());
  EXPECT_EQ(expired.Err().Text(), "context deadline exceeded");
  // A later deadline never extends an earlier one.
  auto later = expired.WithTimeout(std::chrono::hours(1));
  EXPECT_TRUE(later.Done());
}

TEST(Context, CancelFromAnotherThread) {
  auto [ctx, cancel] = Context::Background().WithCancel();
  auto [inner, inner_cancel] = ctx.WithCancel();
  // The copied function shares its stop state with the original. The stop reaches inner's separate
  // state through a callback run inside the request, so it is visible once the thread has been
  // joined.
  std::thread t([c = cancel] { c(); });
  t.join();
  EXPECT_TRUE(inner.Cancelled());
}

TEST(Context, WithoutCancelKeepsValuesOnly) {
  auto [ctx, cancel] = Context::Background().WithValue(kName, std::string("a")).WithCancel();
  auto bounded = ctx.WithTimeout(std::chrono::hours(1));
  auto detached = bounded.WithoutCancel();
  EXPECT_EQ(*detached.Value(kName), "a");
  EXPECT_FALSE(detached.Deadline().has_value());
  cancel();
  EXPECT_TRUE(bounded.Done());
  EXPECT_FALSE(detached.Done());
  // A default stop token has no stop state, so nothing can ever cancel this context.
  EXPECT_FALSE(detached.StopToken().stop_possible());
  // Its own children may be bounded again.
  EXPECT_TRUE(detached.WithTimeout(std::chrono::milliseconds(-1)).Done());
}

}  // namespace
}  // namespace pkg
