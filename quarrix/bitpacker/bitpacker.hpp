#pragma once
// Unsigned integers packed at one bit width per sequence into a little-endian bit stream (value i at
// bits [i * width, (i + 1) * width), least significant bit first), read back by position without
// decoding the others. Widths are 0..=56 or exactly 64, so one unaligned 8-byte load covers a value.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace quarrix::bitpacker {

using Bytes = std::span<const std::uint8_t>;

// The width for sequences whose largest value is `max_value`: its bit length, or 64 above 56 bits.
std::uint8_t num_bits_for_max(std::uint64_t max_value);

// True for the widths a reader accepts: 0..=56 and 64.
constexpr bool is_valid_num_bits(std::uint32_t num_bits) { return num_bits <= 56 || num_bits == 64; }

// Appends values to a byte vector. Call flush() once after the last value; the sequence then takes
// exactly ceil(n * width / 8) bytes. Values must already fit in the width (they are not masked).
class BitpackedWriter {
 public:
  void write(std::uint64_t value, std::uint8_t num_bits, std::vector<std::uint8_t>& out);
  void flush(std::vector<std::uint8_t>& out);

 private:
  std::uint64_t acc_ = 0;
  std::uint32_t written_ = 0;
};

// Reads a packed sequence; holds only the width, the data is passed to every call.
class BitpackedReader {
 public:
  // The width must be valid: anything else is a caller fault (throws std::logic_error with
  // "assertion failed: num_bits <= 7 * 8 || num_bits == 64").
  explicit BitpackedReader(std::uint8_t num_bits);
  // For widths taken from stored bytes: nothing when the width is not valid.
  static std::optional<BitpackedReader> open(std::uint8_t num_bits);

  std::uint8_t num_bits() const { return num_bits_; }
  std::uint64_t mask() const { return mask_; }

  // The value at `position`. A position whose first byte lies beyond the data is a caller fault
  // (std::out_of_range); readers check positions against their row count first.
  std::uint64_t get(std::uint32_t position, Bytes data) const {
    const std::uint64_t bit = std::uint64_t{position} * num_bits_;
    const std::uint64_t addr = bit >> 3;
    if (addr + 8 <= data.size()) {
      std::uint64_t word;
      __builtin_memcpy(&word, data.data() + addr, 8);
      return (word >> (bit & 7)) & mask_;
    }
    return get_tail(addr, static_cast<std::uint32_t>(bit & 7), data);
  }

  // The values at positions start, start + 1, ... into `out`, equal to get() for each position: runs
  // of eight are unpacked at once where their bytes lie inside the data, the rest goes through get()
  // (so the same positions that get() refuses throw here too). start + out.size() must fit in 32 bits.
  void get_range(std::uint32_t start, std::span<std::uint64_t> out, Bytes data) const;

  // Replaces `out` by the positions p in [start, end), ascending, whose value lies in [min, max].
  // A range reaching past the data throws std::out_of_range("Requested index is out of bounds.").
  void filter_range(std::uint64_t min, std::uint64_t max, std::uint32_t start, std::uint32_t end, Bytes data,
                    std::vector<std::uint32_t>& out) const;

 private:
  std::uint64_t get_tail(std::uint64_t addr, std::uint32_t shift, Bytes data) const;

  std::uint8_t num_bits_;
  std::uint64_t mask_;
};

}  // namespace quarrix::bitpacker
