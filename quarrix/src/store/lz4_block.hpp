#pragma once
// Document-store blocks in the LZ4 block format (no frame, no checksum), stored behind a u32 LE
// prefix holding the uncompressed length.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "quarrix/ownedbytes/owned_bytes.hpp"
#include "quarrix/src/error/io_error.hpp"

namespace quarrix {

// The largest decompressed block: a block is a few kilobytes of documents plus at most one large
// document, and a damaged length prefix must not size a buffer of gigabytes.
inline constexpr std::size_t kMaxStoreBlockBytes = std::size_t{256} << 20;

// Appends the prefix and the compressed block; the room given to the compressor is
// len * 110 / 100 + 20 bytes. A block above kMaxStoreBlockBytes is refused (invalid data).
IoStatus lz4_compress_block(std::span<const std::uint8_t> block, std::vector<std::uint8_t>& out);
// The block behind a prefix. A length prefix above kMaxStoreBlockBytes or that no LZ4 data of this
// size can reach, a decoder
// error, or a decoded length other than the prefix are invalid data.
IoResult<OwnedBytes> lz4_decompress_block(std::span<const std::uint8_t> stored);

}  // namespace quarrix
