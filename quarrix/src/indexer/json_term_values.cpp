/*
 * Appends typed scalars to the end of a term, leaving whatever prefix the caller put there.
 * Numbers are brought to a common form first, so a signed 5, an unsigned 5 and 5.0 yield the same
 * bytes.
 */
#include "quarrix/src/indexer/json_term_values.hpp"

#include <bit>
#include <cmath>

namespace quarrix {

namespace {
constexpr std::uint64_t kSignBit = 0x8000000000000000ULL;

void append_code_be(std::vector<std::uint8_t>& term, char code, std::uint64_t v) {
  term.push_back(static_cast<std::uint8_t>(code));
  for (int shift = 56; shift >= 0; shift -= 8) term.push_back(static_cast<std::uint8_t>(v >> shift));
}
}  // namespace

void append_json_i64(std::vector<std::uint8_t>& term, std::int64_t value) {
  // Flipping the sign bit puts negatives first in byte order: -1 becomes 7F FF .. FF and 0 becomes
  // 80 00 .. 00.
  append_code_be(term, 'i', static_cast<std::uint64_t>(value) ^ kSignBit);
}

void append_json_u64(std::vector<std::uint8_t>& term, std::uint64_t value) {
  if (value < kSignBit) {
    append_json_i64(term, static_cast<std::int64_t>(value));
  } else {
    append_code_be(term, 'u', value);
  }
}

void append_json_f64(std::vector<std::uint8_t>& term, double value) {
  constexpr double kTwo63 = 9223372036854775808.0;
  constexpr double kTwo64 = 18446744073709551616.0;
  // 1e20 passes this test but fits neither range, so it falls through to 'f'.
  if (std::trunc(value) == value) {
    // Exact ranges only: 2^63 and 2^64 are not clamped onto the largest integers.
    if (value >= -kTwo63 && value < kTwo63) return append_json_i64(term, static_cast<std::int64_t>(value));
    if (value >= kTwo63 && value < kTwo64) return append_code_be(term, 'u', static_cast<std::uint64_t>(value));
  }
  const auto bits = std::bit_cast<std::uint64_t>(value);
  // The raw bits of negative doubles grow away from zero, so they are all inverted; other values
  // only get the top bit set.
  append_code_be(term, 'f', (bits & kSignBit) != 0 ? ~bits : bits ^ kSignBit);
}

void append_json_date(std::vector<std::uint8_t>& term, std::int64_t nanos) {
  // Dates within one second share a term: 1.2 s and 1.9 s both give 1.
  append_code_be(term, 'd', static_cast<std::uint64_t>(nanos / 1'000'000'000) ^ kSignBit);
}

void append_json_bool(std::vector<std::uint8_t>& term, bool value) { append_code_be(term, 'o', value ? 1 : 0); }

}  // namespace quarrix
