// JSON request bodies: parsed with the binder's rules and bound into the
// records of the upload routes. Properties: no crash; a body that parses is
// an object; binding either succeeds or fails with a message.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz.h"

#include "internal/api/delivery/http/vexa/uploader/dto.h"
#include "pkg/api/http/bind.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto obj = pkg::api::httpserver::ParseJSONObject(fuzz::AsText(data, size));
  if (!obj) {
    FUZZ_CHECK(!obj.error().Text().empty());
    return 0;
  }
  vexa::uploader::GenerateNonMultipartPresignedURLRequest sign;
  vexa::uploader::CreateMultipartUploadRequest create;
  vexa::uploader::CompleteMultipartUploadRequest complete;
  for (auto status : {sign.Bind(*obj), create.Bind(*obj), complete.Bind(*obj)}) {
    if (!status) FUZZ_CHECK(!status.error().Text().empty());
  }
  return 0;
}
