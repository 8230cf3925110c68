#include "quarrix/bitpacker/bitpacker.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "quarrix/bitpacker/block32.hpp"
#include "quarrix/bitpacker/filter_vec.hpp"

namespace quarrix::bitpacker {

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
    acc_ = value >> (64 - written_);
    written_ = total - 64;
  } else if (total == 64) {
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
  mask_ = num_bits == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << num_bits) - 1;
}

std::optional<BitpackedReader> BitpackedReader::open(std::uint8_t num_bits) {
  if (!is_valid_num_bits(num_bits)) return std::nullopt;
  return BitpackedReader(num_bits);
}

std::uint64_t BitpackedReader::get_tail(std::uint64_t addr, std::uint32_t shift, Bytes data) const {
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
  const std::uint64_t needed = (std::uint64_t{num_bits_} * (std::uint64_t{start} + n) + 7) / 8;
  if (data.size() < needed) throw std::out_of_range("Requested index is out of bounds.");

  std::uint32_t* buf = out.data();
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
