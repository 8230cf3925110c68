#pragma once
// Settings of the document store, fixed when the index is created.

#include <cstdint>

namespace quarrix {

// Block compression of the document store; the number is the compressor's code.
enum class Compressor : std::uint8_t { None = 0, Lz4 = 1 };

struct IndexSettings {
  Compressor docstore_compression = Compressor::Lz4;
  // Whether blocks are compressed on the dedicated "docstore-compressor-thread".
  bool docstore_compress_dedicated_thread = true;
  // Size in bytes beyond which the writer closes and compresses its current block.
  std::uint64_t docstore_blocksize = 16384;

  bool operator==(const IndexSettings&) const = default;
};

}  // namespace quarrix
