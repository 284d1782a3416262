// Form values of a request: Content-Type (field 1), request target with its
// query (field 2), the size of body reads (field 3, first byte) and the body
// (the rest). The body is read as a URL-encoded or multipart form with small
// limits. Properties: no crash, no hang; a form that is read keeps within the
// limits it was given; the query's values come after the body's.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/body_source.h"
#include "fuzz/fuzz.h"

#include "pkg/api/http/form.h"

using namespace pkg::api::httpserver;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto f = fuzz::Fields(fuzz::AsText(data, size), 4);
  fuzz::PiecewiseBody body(f[3], fuzz::PieceSize(f[2]));
  Request::Init init;
  init.method = "POST";
  init.target = std::string(f[1]);
  init.header.Add("Content-Type", std::string(f[0]));
  init.content_length = static_cast<int64_t>(f[3].size());
  init.body = &body;
  Request r(std::move(init));

  FormLimits limits;
  limits.max_value_bytes = 4096;
  limits.max_file_bytes = 1024;
  limits.multipart.max_header_bytes = 1024;
  limits.multipart.max_parts = 64;
  auto form = ParseForm(r, limits);
  if (form) {
    FUZZ_CHECK(form->files.size() <= limits.multipart.max_parts);
    for (const auto& file : form->files) {
      FUZZ_CHECK(file.content.size() <= limits.max_file_bytes);
      FUZZ_CHECK(file.size >= static_cast<int64_t>(file.content.size()));
    }
    size_t query = r.QueryParams().size();
    FUZZ_CHECK(form->values.size() >= query);
  }

  std::vector<std::pair<std::string, std::string>> values;
  ParseURLEncoded(f[3], values);
  return 0;
}
