// Compact JSON writer with the service's exact output rules:
//  - members in the order written, no blanks;
//  - strings: \" \\ \n \r \t \b \f, other control characters as \u00XX,
//    "<" ">" "&" as \u003c \u003e \u0026, U+2028/U+2029 escaped,
//    each invalid UTF-8 byte replaced by \ufffd;
//  - floats: shortest text that reads back to the same double, fixed notation
//    for 1e-6 <= |x| < 1e21 and exponent form otherwise (1e-7, 1e+21);
//    whole floats without a fraction; NaN and infinities are written as null.
// Commas between values and members are inserted automatically.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pkg {

class JsonWriter {
 public:
  JsonWriter() = default;
  explicit JsonWriter(std::string* out) : out_(out) {}

  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  JsonWriter& Key(std::string_view key);
  JsonWriter& String(std::string_view v);
  JsonWriter& Int(int64_t v);
  JsonWriter& Uint(uint64_t v);
  JsonWriter& Double(double v);
  JsonWriter& Bool(bool v);
  JsonWriter& Null();
  // Appends already-encoded JSON as one value.
  JsonWriter& Raw(std::string_view json);

  const std::string& str() const { return *out_; }
  std::string Take() { return std::move(*out_); }

 private:
  void Separate();
  std::string own_;
  std::string* out_ = &own_;
  // One entry per open container: true once it holds a value.
  std::vector<bool> has_value_;
  bool after_key_ = false;
};

// Appends `v` as a JSON string (quotes included) to `out`.
void AppendJsonString(std::string& out, std::string_view v);
// Appends `v` as a JSON number to `out` (see the float rules above).
void AppendJsonDouble(std::string& out, double v);

}  // namespace pkg
