// RFC 4122 UUIDs: random (version 4) generation, parsing, canonical text.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pkg {

class Uuid {
 public:
  Uuid() = default;  // the nil UUID
  explicit Uuid(const std::array<uint8_t, 16>& bytes) : bytes_(bytes) {}

  // A new random version-4 UUID; safe to call from any thread.
  static Uuid NewRandom();
  // Accepted input forms (hex digits in either letter case):
  //   xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx            (canonical, 36 characters)
  //   {xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}          (in braces, 38)
  //   urn:uuid:xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx   (URN, 45)
  //   xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx                (32 hex digits, no hyphens)
  // These are the forms the platform's services accept and emit. Anything else,
  // blanks around the text included, is rejected.
  static std::optional<Uuid> Parse(std::string_view text);

  // Canonical lower-case 8-4-4-4-12 text.
  std::string String() const;
  const std::array<uint8_t, 16>& bytes() const { return bytes_; }
  bool IsNil() const;
  bool operator==(const Uuid&) const = default;

 private:
  std::array<uint8_t, 16> bytes_{};
};

// The text of a fresh random UUID.
inline std::string NewUuidString() { return Uuid::NewRandom().String(); }

}  // namespace pkg
