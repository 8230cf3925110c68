// A segment's delete file as an alive set, every document asked.
#include "quarrix/fuzz/fuzz_input.hpp"
#include "quarrix/src/index/alive_set.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quarrix::fuzz::FuzzInput in(data, size);
  auto alive = quarrix::AliveSet::open(in.owned_rest());
  if (!alive) return 0;
  for (quarrix::DocId doc = 0; doc < 20000; ++doc) (void)alive->is_alive(doc);
  return 0;
}
