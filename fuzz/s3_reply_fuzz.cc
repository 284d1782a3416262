// Replies of the object store: an error document or one of the result
// documents the client reads (field 2), with an HTTP status (field 1, first
// two bytes) and a header date (field 1, the rest). The document goes through
// the same steps as in the client: the error mapping, the root check, and the
// fields of listed parts and objects (texts, integers, ISO and HTTP dates,
// quoted ETags). Properties: no crash; an error answer always carries a text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz.h"

#include "internal/api/repositories/s3/replies.h"

using namespace repositories::s3;

namespace {

void ReadFields(pugi::xml_node item) {
  for (const char* name : {"ETag", "Key", "ChecksumCRC32", "StorageClass"}) {
    if (auto text = OptText(item, name)) (void)TrimQuotes(*text);
  }
  for (const char* name : {"Size", "PartNumber", "NextPartNumberMarker", "KeyCount"}) {
    if (auto text = OptText(item, name)) (void)ParseInt(*text);
  }
  if (auto text = OptText(item, "LastModified")) (void)ParseIsoTime(*text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto f = fuzz::Fields(fuzz::AsText(data, size), 2);
  int status = 200;
  if (f[0].size() >= 2) {
    int raw = static_cast<unsigned char>(f[0][0]) << 8 | static_cast<unsigned char>(f[0][1]);
    status = 100 + raw % 500;
  }
  (void)ParseHttpDate(f[0].size() > 2 ? f[0].substr(2) : std::string_view());
  const std::string body(f[1]);

  S3Error err = ApiError(status, body, "NoSuchKey");
  FUZZ_CHECK(!err.error.Text().empty());
  (void)RetryableCode(err.code, status);

  for (const char* root : {"ListPartsResult", "ListBucketResult", "InitiateMultipartUploadResult",
                           "CompleteMultipartUploadResult", "LocationConstraint"}) {
    pugi::xml_document doc;
    auto node = ParseRoot(doc, body, "op", status, root);
    if (!node) {
      FUZZ_CHECK(!node.error().error.Text().empty());
      continue;
    }
    ReadFields(*node);
    for (pugi::xml_node item : node->children("Part")) ReadFields(item);
    for (pugi::xml_node item : node->children("Contents")) ReadFields(item);
  }
  return 0;
}
