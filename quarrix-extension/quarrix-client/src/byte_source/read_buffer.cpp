#include "quarrix-extension/quarrix-client/src/byte_source/read_buffer.hpp"

#include <sys/mman.h>

namespace quarrix::client {

std::vector<std::uint8_t> zeroed_read_buffer(std::size_t size) {
  std::vector<std::uint8_t> buffer;
  if (size >= kHugePageAdviceMin) {
    buffer.reserve(size);  // allocated, not yet touched
    const auto begin = reinterpret_cast<std::uintptr_t>(buffer.data());
    const std::uintptr_t huge = kHugePageAdviceMin;
    const std::uintptr_t first = (begin + huge - 1) & ~(huge - 1);
    const std::uintptr_t last = (begin + size) & ~(huge - 1);
    // Only whole huge pages inside the buffer; the advice is a hint and its failure changes nothing.
    if (last > first) (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
  }
  buffer.resize(size);
  return buffer;
}

}  // namespace quarrix::client
