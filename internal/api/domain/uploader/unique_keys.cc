/*
 * Builds each key from the clock's second and 16 fresh random bytes written as hex. Calls share
 * nothing but the clock.
 */
#include "internal/api/domain/uploader/unique_keys.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <random>

namespace domain::uploader {

std::string RandomHex128() {
  std::array<unsigned char, 16> bytes{};
  size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = getrandom(bytes.data() + got, bytes.size() - got, 0);
    // getrandom may deliver fewer bytes than asked, so they are added up; an interrupted call is
    // repeated, and any other error leaves the rest to the fallback.
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      break;
    }
  }
  if (got < bytes.size()) {
    // Without getrandom (a kernel older than 3.17): the library's entropy
    // source, which reads the same pool through /dev/urandom.
    std::random_device rd;
    for (size_t i = got; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(rd());
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(32, '0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    // High half first: the byte 0xa7 becomes "a7".
    out[2 * i] = kHex[bytes[i] >> 4];
    out[2 * i + 1] = kHex[bytes[i] & 0x0f];
  }
  return out;
}

pkg::Result<std::string> UniqueKeys::Next(const pkg::Context&, std::string_view extension) {
  std::string key = "uploaded-" + std::to_string(clock_()) + "-" + RandomHex128() + "/video";
  key.append(extension);
  return key;
}

}  // namespace domain::uploader
