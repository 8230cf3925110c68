// meta.json: the index's schema, settings and segment list.
#include <string_view>

#include "quarrix/src/index/index_meta_json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)quarrix::index_meta_from_json(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
