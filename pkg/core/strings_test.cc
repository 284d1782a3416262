// ASCII trimming, case, hex digits, file name extensions and integer parsing:
// the sign and overflow rules are where hand-written parsers used to differ,
// and the extension of a name whose folder has a dot where the hand-written
// extensions did.
#include "pkg/core/strings.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace pkg {
namespace {

using enum ParseIntError;

// The outcome as text, so that one table covers values and errors.
template <class T>
std::string Outcome(std::string_view text, IntSyntax syntax = {}) {
  // `T` can't be deduced from the text, so each caller names the type whose range is tested.
  auto r = ParseInt<T>(text, syntax);
  // A `uint16_t` widens to `int` in this call, so 65535 prints as digits like the wider types.
  if (r) return std::to_string(*r);
  // Neither word can be the decimal text of an integer, so an error can't pass for a value in the
  // tables.
  return r.error() == kRange ? "range" : "syntax";
}

// Each row holds one text and its expected outcome for three types, then for `int64_t` with a
// leading plus allowed. The limits come in pairs, the last value that fits and the first that
// doesn't: 65535 and 65536 for `uint16_t`, for example.
TEST(ParseInt, SignsOverflowAndJunk) {
  struct Case {
    std::string_view text;
    std::string int64, uint64, uint16, int64_plus;
  } cases[] = {
      {"0", "0", "0", "0", "0"},
      {"42", "42", "42", "42", "42"},
      {"007", "7", "7", "7", "7"},
      {"-1", "-1", "syntax", "syntax", "-1"},
      {"-0", "0", "syntax", "syntax", "0"},
      {"+5", "syntax", "syntax", "syntax", "5"},
      {"+-5", "syntax", "syntax", "syntax", "syntax"},
      {"++5", "syntax", "syntax", "syntax", "syntax"},
      {"+", "syntax", "syntax", "syntax", "syntax"},
      {"-", "syntax", "syntax", "syntax", "syntax"},
      {"", "syntax", "syntax", "syntax", "syntax"},
      {" 1", "syntax", "syntax", "syntax", "syntax"},
      {"1 ", "syntax", "syntax", "syntax", "syntax"},
      {"1x", "syntax", "syntax", "syntax", "syntax"},
      {"0x10", "syntax", "syntax", "syntax", "syntax"},
      {"1e3", "syntax", "syntax", "syntax", "syntax"},
      {"65535", "65535", "65535", "65535", "65535"},
      {"65536", "65536", "65536", "range", "65536"},
      {"9223372036854775807", "9223372036854775807", "9223372036854775807", "range",
       "9223372036854775807"},
      {"9223372036854775808", "range", "9223372036854775808", "range", "range"},
      {"-9223372036854775808", "-9223372036854775808", "syntax", "syntax", "-9223372036854775808"},
      {"-9223372036854775809", "range", "syntax", "syntax", "range"},
      {"18446744073709551615", "range", "18446744073709551615", "range", "range"},
      {"18446744073709551616", "range", "range", "range", "range"},
      // Overflow is reported even when junk follows the digits.
      {"99999999999999999999x", "range", "range", "range", "range"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Outcome<int64_t>(c.text), c.int64) << c.text;
    // A minus ends the unsigned parse before any digit is read, so "-9223372036854775809" is
    // "syntax" here but "range" for `int64_t`.
    EXPECT_EQ(Outcome<uint64_t>(c.text), c.uint64) << c.text;
    EXPECT_EQ(Outcome<uint16_t>(c.text), c.uint16) << c.text;
    // One '+' is stripped before the digits are read: "+5" gives 5, while "++5" leaves "+5", which
    // `from_chars` refuses. "+-5" relies on the separate check in `ParseInt`, because the
    // remaining "-5" would parse by itself.
    EXPECT_EQ(Outcome<int64_t>(c.text, {.plus_sign = true}), c.int64_plus) << c.text;
  }
}

TEST(ParseInt, OtherBases) {
  EXPECT_EQ(Outcome<uint64_t>("ff", {.base = 16}), "255");
  EXPECT_EQ(Outcome<uint64_t>("FF", {.base = 16}), "255");
  // The parse reads "0" and stops at 'x'; the unread rest turns a valid zero into a syntax error.
  EXPECT_EQ(Outcome<uint64_t>("0xff", {.base = 16}), "syntax");
  // Sixteen f digits fill all 64 bits, 2^64 - 1; the 1 with sixteen zeros below is 2^64, the first
  // value out of range.
  EXPECT_EQ(Outcome<uint64_t>("ffffffffffffffff", {.base = 16}), "18446744073709551615");
  EXPECT_EQ(Outcome<uint64_t>("10000000000000000", {.base = 16}), "range");
  // The 1 is a binary digit and the 2 is not, so text is left over.
  EXPECT_EQ(Outcome<int>("12", {.base = 2}), "syntax");
}

TEST(AsciiText, TrimCaseAndFold) {
  struct Case {
    std::string_view in, blanks, space, lower, upper;
  } cases[] = {
      {"", "", "", "", ""},
      {" \t a b \t ", "a b", "a b", " \t a b \t ", " \t A B \t "},
      {"\r\n x\v\f", "\r\n x\v\f", "x", "\r\n x\v\f", "\r\n X\v\f"},
      {"\t\t", "", "", "\t\t", "\t\t"},
      {"MiXeD-09_z", "MiXeD-09_z", "MiXeD-09_z", "mixed-09_z", "MIXED-09_Z"},
      // Bytes outside ASCII (UTF-8 "É", Latin-1 "é", NBSP) are left alone.
      {"\xC3\x89t\xE9", "\xC3\x89t\xE9", "\xC3\x89t\xE9", "\xC3\x89t\xE9", "\xC3\x89T\xE9"},
      {"\xA0x\xA0", "\xA0x\xA0", "\xA0x\xA0", "\xA0x\xA0", "\xA0X\xA0"},
  };
  for (const auto& c : cases) {
    // Only space and tab count as blanks, so "\r\n x\v\f" comes back whole here, while `TrimSpace`
    // cuts it to "x".
    EXPECT_EQ(TrimBlanks(c.in), c.blanks) << c.in;
    EXPECT_EQ(TrimSpace(c.in), c.space) << c.in;
    EXPECT_EQ(ToLower(c.in), c.lower) << c.in;
    EXPECT_EQ(ToUpper(c.in), c.upper) << c.in;
  }

  // "@" and "[" sit just outside 'A' to 'Z', and each differs from its partner by the same 32 as a
  // letter's two cases. They fail if folding ever flips that bit without a range check.
  struct Fold {
    std::string_view a, b;
    bool equal;
  } folds[] = {
      {"Content-Type", "content-type", true},
      {"TRACEPARENT", "traceparent", true},
      {"", "", true},
      {"a", "", false},
      {"ab", "abc", false},
      {"[", "{", false},  // 0x5B and 0x7B differ by 32
      {"\xC3\x89", "\xC3\xA9", false},
      {"@", "`", false},
  };
  for (const auto& f : folds) {
    EXPECT_EQ(EqualFold(f.a, f.b), f.equal) << f.a << " / " << f.b;
    // Swapping the arguments puts the shorter text on either side, so the size check has to stop
    // "ab" against "abc" both ways before an index passes the end.
    EXPECT_EQ(EqualFold(f.b, f.a), f.equal) << f.b << " / " << f.a;
  }
}

// The one extension rule of uploaded files, recording uploads and
// configuration paths: the last "." of the last path element.
TEST(FileExtension, OfNamesAndPaths) {
  // Folders are cut off before the dot is looked for: "dir.old/picture" leaves "picture" and
  // "dir/" leaves nothing, so both give an empty extension. A leading dot has no special case,
  // which makes ".hidden" its own extension.
  struct Case {
    std::string_view name, ext;
  } cases[] = {
      {"IMAGE.JPG", ".JPG"},
      {"image.jpeg.exe", ".exe"},
      {"noext", ""},
      {"dir.old/picture", ""},
      {"a/b.c/d.jpg", ".jpg"},
      {"a/b/c.png", ".png"},
      {".hidden", ".hidden"},
      {"dir/.hidden", ".hidden"},
      {"trailing.", "."},
      {"dir/", ""},
      {"/", ""},
      {"", ""},
      {"/etc/upload/config.yaml", ".yaml"},
  };
  for (const auto& c : cases) EXPECT_EQ(FileExtension(c.name), c.ext) << c.name;
  // Checked while compiling, so the build breaks if `FileExtension` stops being usable in constant
  // expressions.
  static_assert(FileExtension("photos.old/cover.WEBP") == ".WEBP");
}

// The rejected characters include the direct neighbours of the digit ranges: '/' and ':' around
// '0' to '9', '@' and 'G' around 'A' to 'F', '`' and 'g' around 'a' to 'f'. An off-by-one bound
// shows up here.
TEST(HexValue, DigitsOfBothCasesOrOfTheLowerOnly) {
  struct Case {
    char c;
    int any_case, lower_only;
  } cases[] = {
      {'0', 0, 0},   {'9', 9, 9},   {'a', 10, 10}, {'f', 15, 15},  {'A', 10, -1},
      {'F', 15, -1}, {'g', -1, -1}, {'G', -1, -1}, {'/', -1, -1},  {':', -1, -1},
      {'@', -1, -1}, {'`', -1, -1}, {' ', -1, -1}, {'\0', -1, -1}, {'\xE0', -1, -1},
  };
  for (const auto& c : cases) {
    // Printed as a number because '\0' and '\xE0' are not readable as characters in a failure
    // message.
    EXPECT_EQ(HexValue(c.c), c.any_case) << int(c.c);
    EXPECT_EQ(HexValue(c.c, HexDigits::kLowerOnly), c.lower_only) << int(c.c);
  }
}

}  // namespace
}  // namespace pkg
