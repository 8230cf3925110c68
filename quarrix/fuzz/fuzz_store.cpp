// The document store: footer, skip index, blocks (LZ4 or plain) and the stored documents inside them,
// read one by one and by the walk over every document.
#include "quarrix/fuzz/fuzz_input.hpp"
#include "quarrix/src/schema/value_codec.hpp"
#include "quarrix/src/store/store_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quarrix::fuzz::FuzzInput in(data, size);
  auto store = quarrix::StoreReader::open(in.slice_rest(), 2);
  if (!store) return 0;
  for (std::uint32_t doc = 0; doc < 300; ++doc) {
    auto bytes = store->get_document_bytes(doc);
    if (!bytes) continue;
    (void)quarrix::decode_document(bytes->as_slice(), static_cast<std::uint8_t>(store->doc_store_version()));
  }
  std::uint64_t visited = 0;
  store->for_each_document({}, [&](std::uint32_t, quarrix::IoResult<quarrix::OwnedBytes>) { ++visited; });
  return 0;
}
