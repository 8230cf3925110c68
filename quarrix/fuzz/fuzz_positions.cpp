// A term's positions: packed blocks and a VInt tail, read from several starting indexes.
#include "quarrix/fuzz/fuzz_input.hpp"
#include "quarrix/src/positions/position_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quarrix::fuzz::FuzzInput in(data, size);
  const std::uint32_t first = in.u32() % 5000;
  const std::uint32_t count = in.byte();
  auto reader = quarrix::PositionReader::open(in.owned_rest());
  if (!reader) return 0;
  std::vector<std::uint32_t> out(count);
  for (std::uint64_t start : {std::uint64_t{first}, std::uint64_t{first} + count, std::uint64_t{0}}) {
    if (!reader->read(start, out)) break;
  }
  return 0;
}
