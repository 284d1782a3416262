// UUID parsing of any text: no crash, and every accepted text reads back
// from its canonical form as the same UUID.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz.h"

#include "pkg/core/uuid.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto id = pkg::Uuid::Parse(fuzz::AsText(data, size));
  if (!id) return 0;
  std::string text = id->String();
  FUZZ_CHECK(text.size() == 36);
  auto again = pkg::Uuid::Parse(text);
  FUZZ_CHECK(again && *again == *id);
  return 0;
}
