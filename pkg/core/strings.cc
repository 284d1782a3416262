/*
 * Builds case-converted copies through the header's per-character overloads, so a text's length
 * never changes.
 */
#include "pkg/core/strings.h"

namespace pkg {

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ToLower(c);
  return out;
}

std::string ToUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ToUpper(c);
  return out;
}

}  // namespace pkg
