// One stored document's binary form, in either store version.
#include "quarrix/fuzz/fuzz_input.hpp"
#include "quarrix/src/schema/value_codec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quarrix::fuzz::FuzzInput in(data, size);
  const std::uint8_t version = 1 + in.byte() % 2;
  (void)quarrix::decode_document(in.rest(), version);
  return 0;
}
