/*
 * Packs integers into a bit stream through a 64-bit accumulator and reads them back singly, in
 * runs or through a range filter. The writer puts out whole words as they fill, and flush rounds
 * the remainder up to bytes, so it has to come last. On the reading side the single read is the
 * reference: get_range adds unpackers per width for aligned groups of eight, and filter_range
 * decodes into the result vector itself before compacting it there. Both fall back to single reads
 * at the edges, where get_tail handles the last bytes.
 */
#include "quarrix/bitpacker/bitpacker.hpp"

#include <algorithm>
#include <array>
#include <utility>
#include <cstring>
#include <stdexcept>

#include "quarrix/bitpacker/block32.hpp"
#include "quarrix/bitpacker/filter_vec.hpp"

namespace quarrix::bitpacker {

// Zero is split off because the leading-zero count of 0 is undefined. At width 59, value 5 would
// start at bit 295, bit 7 of its byte, and need 66 bits from there, more than one load holds.
std::uint8_t num_bits_for_max(std::uint64_t max_value) {
  const int len = max_value == 0 ? 0 : 64 - __builtin_clzll(max_value);
  return static_cast<std::uint8_t>(len > 56 ? 64 : len);
}

void BitpackedWriter::write(std::uint64_t value, std::uint8_t num_bits, std::vector<std::uint8_t>& out) {
  const std::uint32_t total = written_ + num_bits;
  if (written_ < 64) acc_ |= value << written_;
  auto put_word = [&out](std::uint64_t word) {
    const std::size_t at = out.size();
    out.resize(at + 8);
    std::memcpy(out.data() + at, &word, 8);
  };
  if (total > 64) {
    put_word(acc_);
    // The low 64 - written_ bits completed the word just put out. With 60 bits taken and width 10,
    // 4 bits go out and 6 stay.
    acc_ = value >> (64 - written_);
    written_ = total - 64;
  } else if (total == 64) {
    // An exact fill needs its own branch: at width 64 with written_ at 0, the shift above would be
    // by 64, which is undefined.
    put_word(acc_);
    acc_ = 0;
    written_ = 0;
  } else {
    written_ = total;
  }
}

void BitpackedWriter::flush(std::vector<std::uint8_t>& out) {
  if (written_ == 0) return;
  const std::size_t n = (written_ + 7) / 8;
  for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<std::uint8_t>(acc_ >> (8 * i)));
  acc_ = 0;
  written_ = 0;
}

BitpackedReader::BitpackedReader(std::uint8_t num_bits) : num_bits_(num_bits) {
  if (!is_valid_num_bits(num_bits)) throw std::logic_error("assertion failed: num_bits <= 7 * 8 || num_bits == 64");
  // Width 64 is apart because shifting a 64-bit one by 64 is undefined.
  mask_ = num_bits == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << num_bits) - 1;
}

std::optional<BitpackedReader> BitpackedReader::open(std::uint8_t num_bits) {
  if (!is_valid_num_bits(num_bits)) return std::nullopt;
  return BitpackedReader(num_bits);
}

namespace {

// Unpacks whole groups of eight values of width NB, from group `first` on (group g takes the bytes
// [g * NB, (g + 1) * NB)), while every 8-byte load of a group stays inside `size`. Returns the number
// of groups written to `out`, at most `wanted`.
template <unsigned NB>
std::uint64_t unpack_groups(const std::uint8_t* data, std::uint64_t size, std::uint64_t first, std::uint64_t wanted,
                            std::uint64_t* out) {
  constexpr std::uint64_t mask = NB == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << NB) - 1;
  // The eighth value's load starts at byte 7 * NB / 8, so a group needs more bytes than it
  // occupies: at width 5 it takes 5 bytes but must have 12.
  constexpr std::uint64_t last_load_end = (7 * NB) / 8 + 8;
  if constexpr (NB == 0) {
    std::fill(out, out + wanted * 8, 0);
    return wanted;
  } else {
    if (size < last_load_end) return 0;
    // At width 5 and size 22 this gives (22 - 12) / 5 + 1 = 3 groups; the third loads up to byte
    // 22 exactly.
    const std::uint64_t fitting = (size - last_load_end) / NB + 1;  // groups g with g * NB + last_load_end <= size
    // The inner max keeps end at or above first, so a start past the last fitting group returns 0
    // instead of wrapping.
    const std::uint64_t end = std::min(first + wanted, std::max(first, fitting));
    for (std::uint64_t g = first; g < end; ++g, out += 8) {
      const std::uint8_t* base = data + g * NB;
#pragma GCC unroll 8
      for (unsigned j = 0; j < 8; ++j) {
        std::uint64_t word;
        __builtin_memcpy(&word, base + (j * NB) / 8, 8);
        out[j] = (word >> ((j * NB) % 8)) & mask;
      }
    }
    return end - first;
  }
}

using UnpackFn = std::uint64_t (*)(const std::uint8_t*, std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t*);

template <std::size_t... I>
constexpr std::array<UnpackFn, 65> make_unpackers(std::index_sequence<I...>) {
  std::array<UnpackFn, 65> table{};
  ((table[I] = unpack_groups<I>), ...);
  // Entries 57 to 63 stay null; the reader's constructor refuses those widths, so they are not
  // called.
  table[64] = unpack_groups<64>;
  return table;
}

constexpr std::array<UnpackFn, 65> kUnpackers = make_unpackers(std::make_index_sequence<57>{});

}  // namespace

void BitpackedReader::get_range(std::uint32_t start, std::span<std::uint64_t> out, Bytes data) const {
  const std::size_t n = out.size();
  std::size_t i = 0;
  // Eight values fill exactly num_bits_ bytes, so each multiple of 8 starts on a byte boundary.
  // Start 13 takes three single reads, then group 2.
  for (; i < n && (start + i) % 8 != 0; ++i) out[i] = get(static_cast<std::uint32_t>(start + i), data);
  if (n - i >= 8) {
    const std::uint64_t done =
        kUnpackers[num_bits_](data.data(), data.size(), (std::uint64_t{start} + i) / 8, (n - i) / 8, out.data() + i);
    i += done * 8;
  }
  for (; i < n; ++i) out[i] = get(static_cast<std::uint32_t>(start + i), data);
}

std::uint64_t BitpackedReader::get_tail(std::uint64_t addr, std::uint32_t shift, Bytes data) const {
  // Width 0 must return before the bounds check, since its sequences have no bytes.
  if (num_bits_ == 0) return 0;
  if (addr > data.size()) throw std::out_of_range("range end index out of range for slice");
  std::uint64_t word = 0;
  std::memcpy(&word, data.data() + addr, data.size() - addr);
  return (word >> shift) & mask_;
}

void BitpackedReader::filter_range(std::uint64_t min, std::uint64_t max, std::uint32_t start, std::uint32_t end,
                                   Bytes data, std::vector<std::uint32_t>& out) const {
  const std::uint32_t n = end > start ? end - start : 0;
  if (num_bits_ > 32) {
    out.clear();
    for (std::uint32_t p = start; p < start + n; ++p) {
      const std::uint64_t v = get(p, data);
      if (min <= v && v <= max) out.push_back(p);
    }
    return;
  }
  if (min > 0xFFFFFFFFull) {
    out.clear();
    return;
  }
  const auto min32 = static_cast<std::uint32_t>(min);
  const auto max32 = static_cast<std::uint32_t>(std::min<std::uint64_t>(max, 0xFFFFFFFFull));
  out.resize(n);
  if (n == 0) return;
  // Checked once for the whole range, before decoding, as unpack32 does not check its input. Seven
  // values at width 32 from position 0 need 28 bytes.
  const std::uint64_t needed = (std::uint64_t{num_bits_} * (std::uint64_t{start} + n) + 7) / 8;
  if (data.size() < needed) throw std::out_of_range("Requested index is out of bounds.");

  std::uint32_t* buf = out.data();
  // A start already on a multiple of 8 gives a head of 8, not 0. Range 3 to 43 splits into 5
  // single reads, one group of 32 and 3 more.
  const std::uint32_t head = 8 - (start % 8);
  if (std::uint64_t{end} >= std::uint64_t{start} + head + 32) {
    std::uint32_t k = 0;
    for (; k < head; ++k) buf[k] = static_cast<std::uint32_t>(get(start + k, data));
    const std::uint32_t groups = (n - head) / 32;
    std::size_t offset = std::uint64_t{num_bits_} * (std::uint64_t{start} + head) / 8;
    for (std::uint32_t g = 0; g < groups; ++g, k += 32) {
      offset += unpack32(data.subspan(offset), num_bits_, buf + k);
    }
    for (; k < n; ++k) buf[k] = static_cast<std::uint32_t>(get(start + k, data));
  } else {
    for (std::uint32_t k = 0; k < n; ++k) buf[k] = static_cast<std::uint32_t>(get(start + k, data));
  }
  out.resize(filter_vec_in_place(buf, n, start, min32, max32));
}

}  // namespace quarrix::bitpacker
