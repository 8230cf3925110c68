#pragma once
// Document-store blocks in the LZ4 block format (no frame, no checksum), stored behind a u32 LE
// prefix holding the uncompressed length.
#include <cstdint>
#include <span>
#include <vector>

#include "quarrix/ownedbytes/owned_bytes.hpp"
#include "quarrix/src/error/io_error.hpp"

namespace quarrix {

// Appends the prefix and the compressed block; the room given to the compressor is
// len * 110 / 100 + 20 bytes.
IoStatus lz4_compress_block(std::span<const std::uint8_t> block, std::vector<std::uint8_t>& out);
// The block behind a prefix. A length prefix that no LZ4 data of this size can reach, a decoder
// error, or a decoded length other than the prefix are invalid data.
IoResult<OwnedBytes> lz4_decompress_block(std::span<const std::uint8_t> stored);

}  // namespace quarrix
