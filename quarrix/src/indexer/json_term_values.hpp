#pragma once
// The typed values of JSON terms: a type code, then 8 big-endian bytes whose byte order is the numeric
// order within the code.

#include <cstdint>
#include <vector>

namespace quarrix {

void append_json_i64(std::vector<std::uint8_t>& term, std::int64_t value);
// Below 2^63 as 'i', from 2^63 on as 'u'.
void append_json_u64(std::vector<std::uint8_t>& term, std::uint64_t value);
// An integral value that an i64 holds exactly becomes 'i', one that only a u64 holds exactly 'u', any
// other finite value 'f' (its order-preserving bits). The caller skips NaN and infinities.
void append_json_f64(std::vector<std::uint8_t>& term, double value);
// Whole seconds, truncated toward zero, as 'd'.
void append_json_date(std::vector<std::uint8_t>& term, std::int64_t nanos);
void append_json_bool(std::vector<std::uint8_t>& term, bool value);

}  // namespace quarrix
