#include "quarrix/bitpacker/block128.hpp"

#include <emmintrin.h>

#include <cstring>

namespace quarrix::bitpacker {

std::uint8_t num_bits_128(const std::uint32_t* values) {
  std::uint32_t all = 0;
  for (std::size_t i = 0; i < kBlockLen; ++i) all |= values[i];
  return static_cast<std::uint8_t>(all == 0 ? 0 : 32 - __builtin_clz(all));
}

// The four lanes are the four 32-bit elements of one SSE2 register: slot m of every lane is
// values[4m .. 4m + 3], and group k of the block is one 16-byte store.
void pack128(const std::uint32_t* values, std::uint8_t num_bits, std::vector<std::uint8_t>& out) {
  if (num_bits == 0) return;
  const std::size_t at = out.size();
  out.resize(at + 16 * std::size_t{num_bits});
  auto* dst = reinterpret_cast<__m128i*>(out.data() + at);
  __m128i acc = _mm_setzero_si128();
  std::uint32_t used = 0;  // bits of the current word already taken
  for (std::size_t m = 0; m < 32; ++m) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(values + 4 * m));
    acc = _mm_or_si128(acc, _mm_sll_epi32(v, _mm_cvtsi32_si128(static_cast<int>(used))));
    used += num_bits;
    if (used >= 32) {
      _mm_storeu_si128(dst++, acc);
      used -= 32;
      // The bits of v that did not fit; a shift by 32 gives 0.
      acc = _mm_srl_epi32(v, _mm_cvtsi32_si128(static_cast<int>(num_bits - used)));
      if (used == 0) acc = _mm_setzero_si128();
    }
  }
}

std::optional<std::size_t> unpack128(std::span<const std::uint8_t> in, std::uint8_t num_bits, std::uint32_t* out) {
  const std::size_t len = 16 * std::size_t{num_bits};
  if (num_bits > 32 || in.size() < len) return std::nullopt;
  if (num_bits == 0) {
    std::memset(out, 0, kBlockLen * sizeof(std::uint32_t));
    return 0;
  }
  const auto* src = reinterpret_cast<const __m128i*>(in.data());
  const __m128i mask = _mm_set1_epi32(num_bits == 32 ? -1 : static_cast<int>((1u << num_bits) - 1));
  std::size_t bit = 0;
  for (std::size_t m = 0; m < 32; ++m, bit += num_bits) {
    const std::size_t word = bit / 32;
    const std::uint32_t shift = bit % 32;
    __m128i v = _mm_srl_epi32(_mm_loadu_si128(src + word), _mm_cvtsi32_si128(static_cast<int>(shift)));
    if (shift + num_bits > 32) {
      const __m128i next = _mm_loadu_si128(src + word + 1);
      v = _mm_or_si128(v, _mm_sll_epi32(next, _mm_cvtsi32_si128(static_cast<int>(32 - shift))));
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * m), _mm_and_si128(v, mask));
  }
  return len;
}

}  // namespace quarrix::bitpacker
