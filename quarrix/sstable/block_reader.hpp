#pragma once
// Reads block records (u32 length + 1, u8 flag, payload; a length below 2 ends the run) from the
// bytes of a table's data section, decompressing zstd payloads into one reused buffer.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "quarrix/ownedbytes/owned_bytes.hpp"
#include "quarrix/src/error/io_error.hpp"

namespace quarrix::sstable {

class BlockReader {
 public:
  explicit BlockReader(OwnedBytes data);

  // True with the next block's content in `block()`, false at the end of the run, or an error
  // ("failed to read block_len", "failed to read block content", zstd's error, "SSTable corruption"
  // for a compressed block claiming more than a block can hold).
  IoResult<bool> read_block();
  std::span<const std::uint8_t> block() const { return block_; }

 private:
  OwnedBytes data_;
  std::size_t pos_ = 0;
  std::vector<std::uint8_t> buffer_;
  std::span<const std::uint8_t> block_;
};

}  // namespace quarrix::sstable
