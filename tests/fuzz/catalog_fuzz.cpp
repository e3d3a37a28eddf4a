// libFuzzer target for the model catalog document: standard JSON within the limits, then
// its schema. Any crash, sanitizer report or abort is a finding; errors are expected.

#include <cstdint>
#include <string_view>

#include "src/catalog/catalog.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)parlen::parse_catalog_text(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
