/*
 * Turns a buffer of values into the positions of those inside an inclusive range, reusing the same
 * memory. That works because the write index never passes the read index. The entry point picks an
 * implementation on first use and remembers it in an atomic; the vector path takes whole groups of
 * eight and a scalar loop finishes the remainder. Elsewhere than on x86-64 the vector function
 * forwards to the scalar one.
 */
#include "quarrix/bitpacker/filter_vec.hpp"

#include <array>
#include <atomic>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace quarrix::bitpacker {

std::size_t filter_vec_scalar(std::uint32_t* values, std::size_t count, std::uint32_t first_position,
                              std::uint32_t min, std::uint32_t max) {
  std::size_t j = 0;
  for (std::size_t k = 0; k < count; ++k) {
    const std::uint32_t v = values[k];
    if (min <= v && v <= max) values[j++] = first_position + static_cast<std::uint32_t>(k);
  }
  return j;
}

#if defined(__x86_64__)
namespace {

// For each 8-bit match mask, the lane indexes of the set bits moved to the front.
constexpr std::array<std::array<std::uint32_t, 8>, 256> make_permutations() {
  // Mask 0b00100110 gives 1, 2, 5 and then zeros. The zeros are padding: those lanes are stored
  // but not counted.
  std::array<std::array<std::uint32_t, 8>, 256> table{};
  for (std::uint32_t mask = 0; mask < 256; ++mask) {
    std::uint32_t j = 0;
    for (std::uint32_t lane = 0; lane < 8; ++lane) {
      if (mask & (1u << lane)) table[mask][j++] = lane;
    }
  }
  return table;
}
constexpr auto kPermutations = make_permutations();

}  // namespace

// The attribute enables AVX2 for this function alone, so the file builds for plain x86-64, but the
// function may run only where cpu_has_avx2() is true.
__attribute__((target("avx2"))) std::size_t filter_vec_avx2(std::uint32_t* values, std::size_t count,
                                                             std::uint32_t first_position, std::uint32_t min,
                                                             std::uint32_t max) {
  // Unsigned comparison through signed ones: flip bit 31 of the values and of the bounds.
  const __m256i flip = _mm256_set1_epi32(static_cast<int>(0x80000000u));
  const __m256i lo = _mm256_set1_epi32(static_cast<int>(min ^ 0x80000000u));
  const __m256i hi = _mm256_set1_epi32(static_cast<int>(max ^ 0x80000000u));
  __m256i positions = _mm256_add_epi32(_mm256_set1_epi32(static_cast<int>(first_position)),
                                       _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
  const __m256i eight = _mm256_set1_epi32(8);
  std::uint32_t* output = values;
  for (std::size_t k = 0; k + 8 <= count; k += 8) {
    const __m256i v = _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(values + k)), flip);
    // Outside the range: v < lo or v > hi.
    const __m256i outside = _mm256_or_si256(_mm256_cmpgt_epi32(lo, v), _mm256_cmpgt_epi32(v, hi));
    // Movemask collects the top bit of each lane, set where the value is outside. Inverting marks
    // the matches, and 0xFF drops the upper bits that the inversion set.
    const auto mask = static_cast<std::uint32_t>(~_mm256_movemask_ps(_mm256_castsi256_ps(outside)) & 0xFF);
    const __m256i perm = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kPermutations[mask].data()));
    // The store reads nothing at or beyond `output + 8` that has not been read already: output <= k.
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(output), _mm256_permutevar8x32_epi32(positions, perm));
    // Eight lanes were stored but only the matches count; the next store overwrites the leftovers.
    output += __builtin_popcount(mask);
    positions = _mm256_add_epi32(positions, eight);
  }
  return static_cast<std::size_t>(output - values);
}

bool cpu_has_avx2() { return __builtin_cpu_supports("avx2"); }
#else
std::size_t filter_vec_avx2(std::uint32_t* values, std::size_t count, std::uint32_t first_position, std::uint32_t min,
                            std::uint32_t max) {
  return filter_vec_scalar(values, count, first_position, min, max);
}
bool cpu_has_avx2() { return false; }
#endif

namespace {

enum : std::uint8_t { kUntested = 0, kVector = 1, kScalar = 2 };
std::atomic<std::uint8_t> g_filter_impl{kUntested};

// Threads racing here run the same test and store the same answer, and no other data hangs on the
// flag, so relaxed order is enough.
bool use_vector() {
  std::uint8_t state = g_filter_impl.load(std::memory_order_relaxed);
  if (state == kUntested) {
    state = cpu_has_avx2() ? kVector : kScalar;
    g_filter_impl.store(state, std::memory_order_relaxed);
  }
  return state == kVector;
}

}  // namespace

std::size_t filter_vec_in_place(std::uint32_t* values, std::size_t count, std::uint32_t first_position,
                                std::uint32_t min, std::uint32_t max) {
  if (!use_vector()) return filter_vec_scalar(values, count, first_position, min, max);
  // A count of 37 sends 32 values to the vector code and 5 to the loop, where k still counts from
  // the start of the buffer.
  const std::size_t bulk = count / 8 * 8;
  std::size_t kept = filter_vec_avx2(values, bulk, first_position, min, max);
  for (std::size_t k = bulk; k < count; ++k) {
    const std::uint32_t v = values[k];
    if (min <= v && v <= max) values[kept++] = first_position + static_cast<std::uint32_t>(k);
  }
  return kept;
}

}  // namespace quarrix::bitpacker
