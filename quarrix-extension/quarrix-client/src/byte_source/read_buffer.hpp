#pragma once
// Buffers for large reads. A fresh multi-megabyte buffer is faulted in page by page as it is first
// written, which dominates a cold read on hosts with slow page faults; large buffers are therefore
// advised to the kernel as candidates for huge pages before their first touch.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quarrix::client {

// At least this many bytes get the huge-page advice (one huge page: anything smaller cannot use one).
inline constexpr std::size_t kHugePageAdviceMin = std::size_t{2} << 20;

// A zero-filled buffer of `size` bytes.
std::vector<std::uint8_t> zeroed_read_buffer(std::size_t size);

}  // namespace quarrix::client
