#pragma once
// Index statistics: the live document count and, for every fast field of the seven plain types, the
// smallest and the largest value rendered as text, as one compact JSON object:
// {"row_count":N,"columns":[{"column":"title","min":"apple","max":"pear"},…]}.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quarrix/src/index/index_reader.hpp"
#include "quarrix/src/index/searcher.hpp"
#include "quarrix/src/schema/schema.hpp"

namespace quarrix::client {

struct ColumnStats {
  std::string column;
  // Both present or both absent (no value in the field).
  std::optional<std::string> min;
  std::optional<std::string> max;
  friend bool operator==(const ColumnStats&, const ColumnStats&) = default;
};

// One element per fast text, u64, i64, f64, bool, date and bytes field, in schema order. Every value of
// every live document counts (all values of a multi-valued document). A column that cannot be opened
// leaves its field out; a segment without the field's column contributes nothing. Never fails.
std::vector<ColumnStats> collect_column_stats(const Searcher& searcher, const Schema& schema);
std::vector<ColumnStats> collect_column_stats(const IndexReader& reader, const Schema& schema);

// Documents of the searcher's segments that are not deleted.
std::uint64_t live_row_count(const Searcher& searcher);

// {"row_count":R,"columns":[…]}: names and values escaped (backslash, quote, U+0000 to U+001F as
// \u00xx); an absent min or max is null.
std::string write_stats_json(const std::vector<ColumnStats>& columns, std::uint64_t row_count);

// "%Y-%m-%d %H:%M:%S%.6f" in UTC of nanoseconds since 1970 (fraction truncated to microseconds).
std::string format_date_value(std::int64_t nanos);

// Two lower-case hexadecimal digits per byte.
std::string hex_encode_bytes(std::span<const std::uint8_t> bytes);

// The shortest fixed-notation decimal that reads back as `value`; "NaN", "inf", "-inf".
std::string format_f64_value(double value);

}  // namespace quarrix::client
