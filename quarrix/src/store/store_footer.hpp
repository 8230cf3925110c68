#pragma once
// The last 28 bytes of a document store: u32 LE version (1 or 2), u64 LE offset of the skip index
// (the length of the block data), one byte compressor id, 15 reserved bytes.
#include <array>
#include <cstdint>

#include "quarrix/src/error/io_error.hpp"

namespace quarrix {

inline constexpr std::uint32_t kDocStoreVersion = 2;

struct DocStoreFooter {
  static constexpr std::size_t kSize = 28;
  std::uint32_t version = kDocStoreVersion;
  std::uint64_t offset = 0;
  std::uint8_t compressor = 0;

  std::array<std::uint8_t, kSize> serialize() const;
  // Version other than 1 or 2: "Invalid doc store version {}"; compressor other than 0 or 1:
  // "unknown compressor id {}" (invalid data).
  static IoResult<DocStoreFooter> parse(const std::array<std::uint8_t, kSize>& bytes);
};

}  // namespace quarrix
