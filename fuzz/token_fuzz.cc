// Token extraction from a request: the Authorization header (field 1), the
// accessToken header (field 2) and the request target with its query (field
// 3). Properties: no crash; a token is never padded with blanks when the
// Authorization header supplied it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz.h"

#include "internal/api/delivery/http/middleware/token.h"

using pkg::api::httpserver::Request;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto f = fuzz::Fields(fuzz::AsText(data, size), 3);
  Request::Init init;
  init.method = "GET";
  init.target = std::string(f[2]);
  if (!f[0].empty()) init.header.Add("Authorization", std::string(f[0]));
  if (!f[1].empty()) init.header.Add("accessToken", std::string(f[1]));
  Request r(std::move(init));

  std::string token = middleware::FindToken(r);
  (void)r.path();
  (void)r.QueryParams();
  if (!token.empty() && token != f[1] && token != r.QueryValue("accessToken")) {
    FUZZ_CHECK(token.front() != ' ' && token.back() != ' ');
  }
  return 0;
}
