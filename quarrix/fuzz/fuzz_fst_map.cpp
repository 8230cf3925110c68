// The transducer map: open, walk every key, look each one up again.
#include "platform/fst/map.hpp"
#include "quarrix/fuzz/fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto map = plat::fst::Map::open(std::vector<std::uint8_t>(data, data + size));
  if (!map) return 0;
  auto stream = map->range().into_stream();
  for (int i = 0; i < 100000; ++i) {
    auto more = stream.next();
    if (!more || !*more) break;
    const std::vector<std::uint8_t> key(stream.key().begin(), stream.key().end());
    (void)map->get(key);
  }
  return 0;
}
