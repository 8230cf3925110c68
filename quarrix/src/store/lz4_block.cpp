/*
 * Frames a raw LZ4 block with its decoded length as four little-endian bytes, since the LZ4 block
 * format does not record that length itself. Decompression treats the prefix as a claim: it is
 * tested for plausibility before it sizes a buffer, and the decoder's result must then match it
 * exactly.
 */
#include "quarrix/src/store/lz4_block.hpp"

#include <lz4.h>

#include <memory>
#include <optional>
#include <string>

namespace quarrix {

// Appends to what out already holds; if compression fails, out is cut back to its former length.
IoStatus lz4_compress_block(std::span<const std::uint8_t> block, std::vector<std::uint8_t>& out) {
  if (block.size() > static_cast<std::size_t>(LZ4_MAX_INPUT_SIZE)) {
    return io_fail(IoError::invalid_data("block too large for LZ4"));
  }
  // More than LZ4's worst case for incompressible input, which is the size plus a 255th of it plus
  // 16. A block of 1000 bytes gets 1120.
  const std::size_t room = block.size() * 110 / 100 + 20;
  const std::size_t base = out.size();
  out.resize(base + 4 + room);
  const auto len = static_cast<std::uint32_t>(block.size());
  // A length of 1000 is stored as the bytes E8 03 00 00 in hex.
  for (int i = 0; i < 4; ++i) out[base + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(len >> (8 * i));
  const int written = LZ4_compress_default(reinterpret_cast<const char*>(block.data()),
                                           reinterpret_cast<char*>(out.data() + base + 4), static_cast<int>(block.size()),
                                           static_cast<int>(room));
  if (written <= 0) {
    out.resize(base);
    return io_fail(IoError::invalid_data("LZ4 compression failed: output does not fit the reserved room"));
  }
  out.resize(base + 4 + static_cast<std::size_t>(written));
  return {};
}

namespace {

// The length the LZ4 sequences of `compressed` decode to, walked without decoding; nothing when they
// are malformed or pass `limit`.
std::optional<std::uint64_t> lz4_decoded_length(std::span<const std::uint8_t> compressed, std::uint64_t limit) {
  // The hex bytes 14 61 01 00 00 give one literal, then a match of 4 + 4 bytes at offset 1, then
  // an empty last sequence: length 9.
  std::size_t pos = 0;
  std::uint64_t out = 0;
  // A nibble of 15 means more length bytes follow, up to and including the first below 255: 15,
  // then 255 and 10, make 280.
  const auto extended = [&](std::uint64_t& length) {
    for (;;) {
      if (pos >= compressed.size()) return false;
      const std::uint8_t b = compressed[pos++];
      length += b;
      if (b != 255) return true;
    }
  };
  while (pos < compressed.size()) {
    const std::uint8_t token = compressed[pos++];
    std::uint64_t literals = token >> 4;
    if (literals == 15 && !extended(literals)) return std::nullopt;
    if (literals > compressed.size() - pos) return std::nullopt;
    pos += literals;
    out += literals;
    if (pos == compressed.size()) break;  // the last sequence holds literals only
    if (compressed.size() - pos < 2) return std::nullopt;
    const std::uint32_t offset = compressed[pos] | (std::uint32_t{compressed[pos + 1]} << 8);
    pos += 2;
    // An offset counts back into output already produced, so it can be neither zero nor larger
    // than that output.
    if (offset == 0 || offset > out) return std::nullopt;
    std::uint64_t match = token & 15;
    if (match == 15 && !extended(match)) return std::nullopt;
    // The shortest LZ4 match is four bytes, and the token stores the length less four.
    out += match + 4;
    // Checked after each match; the last literals are added without it, so the caller's comparison
    // for equality settles the length.
    if (out > limit) return std::nullopt;
  }
  return out;
}

}  // namespace

// Prefixes above kUncheckedStoreBlockBytes must also agree with a walk over the sequences before
// memory is reserved; smaller ones rely on the ratio bound and the decoder's result. Ten
// compressed bytes admit a prefix of at most 10 * 255 + 16 = 2566.
IoResult<OwnedBytes> lz4_decompress_block(std::span<const std::uint8_t> stored) {
  if (stored.size() < 4) return io_fail(IoError::invalid_data("doc store block too short for its length prefix"));
  const std::uint32_t len = static_cast<std::uint32_t>(stored[0]) | (static_cast<std::uint32_t>(stored[1]) << 8) |
                            (static_cast<std::uint32_t>(stored[2]) << 16) | (static_cast<std::uint32_t>(stored[3]) << 24);
  const auto compressed = stored.subspan(4);
  // LZ4 expands at most about 255-fold; a larger prefix is corrupt and must not size the buffer.
  if (len > static_cast<std::uint32_t>(LZ4_MAX_INPUT_SIZE) ||
      static_cast<std::uint64_t>(len) > static_cast<std::uint64_t>(compressed.size()) * 255 + 16 ||
      (len > kUncheckedStoreBlockBytes && lz4_decoded_length(compressed, len) != std::optional<std::uint64_t>(len))) {
    return io_fail(IoError::invalid_data("doc store block not completely decompressed, data corruption"));
  }
  // Left uninitialised: the decoder writes every byte it reports, and anything short of `len` is
  // refused below, so no unwritten byte is ever handed out. (Zero-filling cost as much as decoding.)
  std::shared_ptr<std::uint8_t[]> out(new std::uint8_t[len == 0 ? 1 : len]);
  // The capacity passed is len, so data that would expand further yields a negative result instead
  // of running past the buffer.
  const int decoded = LZ4_decompress_safe(reinterpret_cast<const char*>(compressed.data()),
                                          reinterpret_cast<char*>(out.get()), static_cast<int>(compressed.size()),
                                          static_cast<int>(len));
  if (decoded < 0) {
    return io_fail(IoError::invalid_data("LZ4 decoder error: corrupt block (code " + std::to_string(decoded) + ")"));
  }
  if (static_cast<std::uint32_t>(decoded) != len) {
    return io_fail(IoError::invalid_data("doc store block not completely decompressed, data corruption"));
  }
  // The view is taken before out is moved away. The untyped pointer still owns the array and frees
  // it with the array's deleter.
  const std::span<const std::uint8_t> bytes(out.get(), len);
  return OwnedBytes(std::shared_ptr<const void>(std::move(out)), bytes);
}

}  // namespace quarrix
