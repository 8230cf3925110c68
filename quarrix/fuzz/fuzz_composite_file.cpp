// A composite file (one section per field) and every section it names.
#include "quarrix/fuzz/fuzz_input.hpp"
#include "quarrix/src/directory/composite_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quarrix::fuzz::FuzzInput in(data, size);
  auto file = quarrix::CompositeFile::open(in.slice_rest());
  if (!file) return 0;
  for (std::uint32_t field = 0; field < 16; ++field) {
    for (std::uint64_t idx = 0; idx < 2; ++idx) {
      auto section = file->open_read_with_idx(field, idx);
      if (section && *section) (void)(*section)->read_bytes();
    }
  }
  return 0;
}
