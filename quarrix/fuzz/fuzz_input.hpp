#pragma once
// The bytes libFuzzer hands a target, taken apart: a few leading parameters, then the rest as the
// decoder's input.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "quarrix/common/file_slice.hpp"
#include "quarrix/ownedbytes/owned_bytes.hpp"

namespace quarrix::fuzz {

class FuzzInput {
 public:
  FuzzInput(const std::uint8_t* data, std::size_t size) : rest_(data, size) {}

  // The next byte, or 0 when none is left.
  std::uint8_t byte() {
    if (rest_.empty()) return 0;
    const std::uint8_t b = rest_.front();
    rest_ = rest_.subspan(1);
    return b;
  }
  std::uint32_t u32() {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= std::uint32_t{byte()} << (8 * i);
    return v;
  }
  std::span<const std::uint8_t> rest() const { return rest_; }
  OwnedBytes owned_rest() const { return OwnedBytes(std::vector<std::uint8_t>(rest_.begin(), rest_.end())); }
  FileSlice slice_rest() const { return FileSlice(owned_rest()); }

 private:
  std::span<const std::uint8_t> rest_;
};

}  // namespace quarrix::fuzz
