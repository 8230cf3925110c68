/*
 * Decodes a term's position deltas on demand. Opening checks the block widths against the data;
 * after that, a read drops whole blocks in front of the wanted index, decodes one block of 128
 * values at a time into a buffer and copies from it. Block numbers and byte offsets are relative
 * to the first block not yet dropped, while block_offset_ and decoded_start_ are absolute delta
 * indexes. Saved views of the full data allow a restart when a read goes back too far.
 */
#include "quarrix/src/positions/position_reader.hpp"

#include <algorithm>
#include <string>

#include "quarrix/bitpacker/block128.hpp"
#include "quarrix/common/vint.hpp"

namespace quarrix {

namespace {
IoError damaged(const std::string& what) { return IoError::invalid_data("Corrupted position data: " + what); }
}  // namespace

IoResult<PositionReader> PositionReader::open(OwnedBytes bytes) {
  auto num_blocks = vint_read_u64(bytes);
  if (!num_blocks) return io_fail(num_blocks.error());
  // Each block has a width byte, so a valid count cannot exceed the bytes left.
  if (*num_blocks > bytes.len()) return io_fail(damaged("block count beyond the data"));
  auto [widths, positions] = bytes.split_at(static_cast<std::size_t>(*num_blocks));
  std::uint64_t packed = 0;
  for (std::uint8_t w : widths.as_slice()) {
    if (w > 32) return io_fail(damaged("bit width " + std::to_string(w)));
    // 128 values of w bits take 128 * w / 8 = 16 * w bytes: width 3 gives 48, width 0 none.
    packed += 16u * w;
  }
  if (packed > positions.len()) return io_fail(damaged("blocks beyond the data"));
  return PositionReader(std::move(widths), std::move(positions));
}

std::uint64_t PositionReader::packed_bytes(std::size_t num_blocks) const {
  std::uint64_t bytes = 0;
  const std::uint8_t* w = bit_widths_.data();
  for (std::size_t i = 0; i < num_blocks; ++i) bytes += 16u * w[i];
  return bytes;
}

void PositionReader::skip_blocks(std::uint64_t num_blocks) {
  if (num_blocks == 0) return;
  // Blocks beyond the packed ones: the tail is then the first block left (a later load fails).
  const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(num_blocks, bit_widths_.len()));
  const std::uint64_t bytes = packed_bytes(k);
  bit_widths_.advance(k);
  positions_.advance(static_cast<std::size_t>(bytes));
  // Counts blocks beyond the packed ones too, so that block_offset_ stays the absolute index of
  // the front even past the data.
  block_offset_ += 128 * num_blocks;
  if (num_blocks > k) positions_ = OwnedBytes();  // past the tail: no values left
}

IoStatus PositionReader::load_block(std::uint64_t block) {
  const std::size_t widths_left = bit_widths_.len();
  if (block < widths_left) {
    const std::uint64_t at = packed_bytes(static_cast<std::size_t>(block));
    const std::uint8_t width = bit_widths_[static_cast<std::size_t>(block)];
    // open() checked that every block lies inside the data.
    bitpacker::unpack128(positions_.as_slice().subspan(static_cast<std::size_t>(at)), width, decoded_.data());
    decoded_len_ = 128;
  } else if (block == widths_left) {
    std::span<const std::uint8_t> tail = positions_.as_slice().subspan(static_cast<std::size_t>(packed_bytes(widths_left)));
    std::size_t n = 0;
    // The tail has no stored count; it ends where the bytes do.
    while (!tail.empty() && n < 128) {
      auto value = read_vint_u32(tail);
      if (!value) return io_fail(damaged("tail value"));
      decoded_[n++] = value->first;
      tail = tail.subspan(value->second);
    }
    decoded_len_ = n;
  } else {
    decoded_len_ = 0;  // beyond the tail
  }
  decoded_start_ = static_cast<std::int64_t>(block_offset_ + 128 * block);
  return {};
}

IoStatus PositionReader::read(std::uint64_t start, std::span<std::uint32_t> out) {
  if (start < block_offset_) {
    bit_widths_ = start_bit_widths_;
    positions_ = start_positions_;
    block_offset_ = 0;
    decoded_start_ = kNoneDecoded;
    decoded_len_ = 0;
  }
  // The unsigned difference wraps to a huge number when start lies before the buffer, so one
  // comparison covers both sides. With the buffer at 128, start 130 gives 2 and is a hit, start 5
  // is a miss.
  if (start - static_cast<std::uint64_t>(decoded_start_) >= 128) {
    skip_blocks((start - block_offset_) / 128);
    if (auto s = load_block(0); !s) return s;
  } else {
    // Moves the front up to the buffered block, so that relative block 1 below is the one right
    // after it.
    skip_blocks((static_cast<std::uint64_t>(decoded_start_) - block_offset_) / 128);
  }
  std::size_t p = static_cast<std::size_t>(start % 128);
  std::size_t copied = 0;
  std::uint64_t next_block = 1;
  while (copied < out.size()) {
    const std::size_t want = std::min(out.size() - copied, 128 - p);
    if (decoded_len_ < p + want) return io_fail(damaged("positions beyond the data"));
    std::copy_n(decoded_.begin() + p, want, out.begin() + copied);
    copied += want;
    // Leaves before loading another block, which a read ending exactly on a block boundary does
    // not need and which may not exist.
    if (copied == out.size()) break;
    if (auto s = load_block(next_block++); !s) return s;
    p = 0;
  }
  return {};
}

IoStatus read_positions(PositionReader* reader, std::uint64_t block_position_offset,
                        std::span<const std::uint32_t> block_freqs, std::uint32_t shift,
                        std::vector<std::uint32_t>& out) {
  if (reader == nullptr || block_freqs.empty()) return {};
  const std::uint32_t freq = block_freqs.back();
  std::uint64_t start = block_position_offset;
  // The last frequency is the current document's own and is left out: offset 640 with frequencies
  // 2, 3 starts at 642.
  for (std::size_t i = 0; i + 1 < block_freqs.size(); ++i) start += block_freqs[i];
  const std::size_t base = out.size();
  out.resize(base + freq);
  if (auto s = reader->read(start, std::span<std::uint32_t>(out).subspan(base)); !s) {
    // A failed read leaves the caller's vector as it was.
    out.resize(base);
    return s;
  }
  std::uint32_t sum = shift;
  for (std::size_t i = base; i < out.size(); ++i) {
    sum += out[i];
    out[i] = sum;
  }
  return {};
}

}  // namespace quarrix
