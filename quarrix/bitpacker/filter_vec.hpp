#pragma once
// In-place range filter over decoded u32 values: the front of the buffer is overwritten with the
// positions first_position + i of the entries i whose value lies in [min, max], in order.

#include <cstddef>
#include <cstdint>

namespace quarrix::bitpacker {

// The implementation chosen once per process by a processor feature test.
std::size_t filter_vec_in_place(std::uint32_t* values, std::size_t count, std::uint32_t first_position,
                                std::uint32_t min, std::uint32_t max);

// The two implementations, for tests and benchmarks. The vector one needs AVX2 and a count that is a
// multiple of 8 (filter_vec_in_place takes care of both).
std::size_t filter_vec_scalar(std::uint32_t* values, std::size_t count, std::uint32_t first_position,
                              std::uint32_t min, std::uint32_t max);
std::size_t filter_vec_avx2(std::uint32_t* values, std::size_t count, std::uint32_t first_position,
                            std::uint32_t min, std::uint32_t max);
bool cpu_has_avx2();

}  // namespace quarrix::bitpacker
