// CORS origin matching: the request's Origin (field 1) against allowed
// entries (the other fields, each an exact origin or a wildcard pattern).
// Properties: no crash and no runaway matching; "*" allows every origin; an
// entry equal to the origin allows it; a pattern without wildcards matches
// only its own text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz.h"

#include "pkg/api/http/chain/cors.h"

using pkg::api::httpserver::AllowOrigin;
using pkg::api::httpserver::WildcardMatch;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto f = fuzz::Fields(fuzz::AsText(data, size), 9);
  std::string_view origin = f[0];
  std::vector<std::string> allowed;
  for (size_t i = 1; i < f.size(); ++i) {
    if (!f[i].empty()) allowed.emplace_back(f[i]);
  }

  auto answer = AllowOrigin(allowed, origin);
  if (answer) FUZZ_CHECK(*answer == "*" || *answer == origin);
  for (const auto& entry : allowed) {
    bool matched = WildcardMatch(entry, origin);
    if (entry.find_first_of("*?") == std::string::npos) {
      FUZZ_CHECK(matched == (entry == origin));
    }
    if (entry == origin) FUZZ_CHECK(AllowOrigin({entry}, origin).has_value());
  }
  FUZZ_CHECK(WildcardMatch("*", origin));
  FUZZ_CHECK(AllowOrigin({"*"}, origin) == std::optional<std::string>("*"));
  return 0;
}
