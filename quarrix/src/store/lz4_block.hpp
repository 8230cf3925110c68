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

// Decompressed lengths above this are believed only once the compressed sequences, walked without
// decoding, add up to them: a damaged length prefix must not size a buffer of gigabytes, while a block
// holding one large document (up to LZ4's input limit) stays readable.
inline constexpr std::size_t kUncheckedStoreBlockBytes = std::size_t{64} << 20;

// Appends the prefix and the compressed block; the room given to the compressor is
// len * 110 / 100 + 20 bytes.
IoStatus lz4_compress_block(std::span<const std::uint8_t> block, std::vector<std::uint8_t>& out);
// The block behind a prefix. A length prefix above LZ4's input limit, one that no LZ4 data of this
// size can reach, one above kUncheckedStoreBlockBytes that the sequences do not add up to, a decoder
// error, or a decoded length other than the prefix are invalid data.
IoResult<OwnedBytes> lz4_decompress_block(std::span<const std::uint8_t> stored);

}  // namespace quarrix
