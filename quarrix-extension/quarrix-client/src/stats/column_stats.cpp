/*
 * Finds the smallest and the largest live value of each reported fast field by scanning its
 * columns segment by segment, and renders the result as text and JSON. `collect_column_stats`
 * picks a helper by field kind; the helper opens the field's column in a segment, walks the live
 * rows and folds the values into one running pair kept across segments. Comparison works on the
 * stored values, and numbers, dates and bytes become text only at the end. A helper returning
 * nothing drops the field, while a result with absent min and max keeps the field and says that it
 * holds no value.
 */
#include "quarrix-extension/quarrix-client/src/stats/column_stats.hpp"

#include <charconv>
#include <cmath>
#include <functional>
#include <set>

#include "platform/text/utf8.hpp"
#include "quarrix/columnar/reader/typed_column.hpp"
#include "quarrix/src/index/segment_reader.hpp"

namespace quarrix::client {
namespace {

using columnar::ColumnType;

// Calls `visit(row)` for every row of the live documents of `segment`; all rows when none is deleted.
void for_each_live_row(const SegmentReader& segment, const columnar::ColumnIndex& index, std::uint32_t num_rows,
                       const std::function<void(std::uint32_t)>& visit) {
  // Without an alive set the rows can be walked directly, with no lookup from document to rows.
  if (!segment.alive_set()) {
    for (std::uint32_t row = 0; row < num_rows; ++row) visit(row);
    return;
  }
  for (DocId doc = 0; doc < segment.max_doc(); ++doc) {
    if (segment.is_deleted(doc)) continue;
    // A document owns the half-open range [start, end): empty when it has no value, longer than
    // one row when it has several.
    const auto [start, end] = index.row_range(doc);
    for (std::uint32_t row = start; row < std::min(end, num_rows); ++row) visit(row);
  }
}

// The field's column of `type` in the segment: nothing when the segment has none, an error when it
// cannot be opened.
tl::expected<std::optional<columnar::TypedColumn>, bool> open_column(const SegmentReader& segment,
                                                                      const std::string& name, ColumnType type) {
  auto handle = segment.fast_fields().column_handles(name, type);
  // The bool in the error carries no meaning; callers test only whether the outer result is
  // present, then whether the column is.
  if (!handle) return tl::unexpected(false);
  if (!*handle) return std::optional<columnar::TypedColumn>();
  auto column = columnar::TypedColumn::open(**handle);
  if (!column || column->column_type() != type) return tl::unexpected(false);
  return std::optional<columnar::TypedColumn>(std::move(*column));
}

// Minimum and maximum of a totally ordered numeric type (u64, i64, dates).
template <typename T>
struct Extremes {
  std::optional<T> min, max;
  void add(T v) {
    // The first value sets both sides, so min and max are present together and callers may test
    // min alone.
    if (!min || v < *min) min = v;
    if (!max || *max < v) max = v;
  }
};

// The smaller of two doubles where a NaN yields the other side.
double nan_min(double a, double b) { return std::isnan(a) ? b : std::isnan(b) ? a : (b < a ? b : a); }
// Both functions return NaN only when both sides are NaN: (NaN, 3) gives 3, (NaN, NaN) gives NaN.
double nan_max(double a, double b) { return std::isnan(a) ? b : std::isnan(b) ? a : (a < b ? b : a); }

// `render` runs only on the final extremes. Comparing rendered text would be wrong: 9 is below 10,
// but "10" sorts before "9".
template <typename T, typename Render>
std::optional<ColumnStats> numeric_stats(const std::vector<std::shared_ptr<const SegmentReader>>& segments,
                                         const std::string& name, ColumnType type, Render render) {
  Extremes<T> extremes;
  for (const auto& segment : segments) {
    auto column = open_column(*segment, name, type);
    // One segment that fails to open discards what earlier segments gave, since extremes over the
    // remaining segments could be wrong.
    if (!column) return std::nullopt;
    if (!*column) continue;
    const auto* typed = (*column)->template get_if<columnar::Column<T>>();
    if (typed == nullptr) return std::nullopt;
    const auto& values = *typed->values;
    for_each_live_row(*segment, typed->index, values.num_rows(), [&](std::uint32_t row) { extremes.add(values.get_val(row)); });
  }
  ColumnStats stats{name, std::nullopt, std::nullopt};
  if (extremes.min) {
    stats.min = render(*extremes.min);
    stats.max = render(*extremes.max);
  }
  return stats;
}

// `Extremes` does not fit doubles: every `<` with a NaN is false, so a NaN seen first would never
// be replaced.
std::optional<ColumnStats> f64_stats(const std::vector<std::shared_ptr<const SegmentReader>>& segments,
                                     const std::string& name) {
  std::optional<double> min, max;
  for (const auto& segment : segments) {
    auto column = open_column(*segment, name, ColumnType::F64);
    if (!column) return std::nullopt;
    if (!*column) continue;
    const auto* typed = (*column)->get_if<columnar::Column<double>>();
    if (typed == nullptr) return std::nullopt;
    const auto& values = *typed->values;
    for_each_live_row(*segment, typed->index, values.num_rows(), [&](std::uint32_t row) {
      const double v = values.get_val(row);
      // The first value is taken even if it is NaN, and the first real number then replaces it.
      // NaN, -0.5, 3 gives min NaN, -0.5, -0.5 and max NaN, -0.5, 3. A column of nothing but NaN
      // reports "NaN" on both sides.
      min = min ? nan_min(*min, v) : v;
      max = max ? nan_max(*max, v) : v;
    });
  }
  if (!min) return ColumnStats{name, std::nullopt, std::nullopt};
  return ColumnStats{name, format_f64_value(*min), format_f64_value(*max)};
}

std::optional<ColumnStats> bool_stats(const std::vector<std::shared_ptr<const SegmentReader>>& segments,
                                      const std::string& name) {
  bool seen_false = false, seen_true = false;
  for (const auto& segment : segments) {
    // Once both values have been seen no further segment can change the answer, so the remaining
    // ones are not opened.
    if (seen_false && seen_true) break;
    auto column = open_column(*segment, name, ColumnType::Bool);
    if (!column) return std::nullopt;
    if (!*column) continue;
    const auto* typed = (*column)->get_if<columnar::Column<bool>>();
    if (typed == nullptr) return std::nullopt;
    const auto& values = *typed->values;
    for_each_live_row(*segment, typed->index, values.num_rows(), [&](std::uint32_t row) {
      (values.get_val(row) ? seen_true : seen_false) = true;
    });
  }
  if (!seen_false && !seen_true) return ColumnStats{name, std::nullopt, std::nullopt};
  // False orders before true: the minimum is "false" if any false was seen, the maximum "true" if
  // any true was seen. A column of only true values gives "true" twice.
  return ColumnStats{name, seen_false ? "false" : "true", seen_true ? "true" : "false"};
}

// Text and bytes: term ordinals follow the byte order of the terms, so the smallest and the largest
// ordinal present give the extremes of a segment. An ordinal whose term cannot be read (or, for text,
// is not UTF-8) is passed over for the next one.
std::optional<ColumnStats> dictionary_stats(const std::vector<std::shared_ptr<const SegmentReader>>& segments,
                                            const std::string& name, bool is_text) {
  // Kept as terms, not ordinals: an ordinal has meaning only within the dictionary of its own
  // segment.
  std::optional<std::string> min, max;
  const ColumnType type = is_text ? ColumnType::Str : ColumnType::Bytes;
  for (const auto& segment : segments) {
    auto column = open_column(*segment, name, type);
    if (!column) return std::nullopt;
    if (!*column) continue;
    const auto* dict = (*column)->get_if<columnar::DictionaryColumn>();
    if (dict == nullptr) return std::nullopt;
    const auto& ords = dict->ordinal_column();
    auto term_of = [&](std::uint64_t ord) -> std::optional<std::string> {
      std::vector<std::uint8_t> bytes;
      auto found = dict->bytes_for_ord(ord, bytes);
      // A failed read and an ordinal without a term are treated alike, as unreadable.
      if (!found || !*found) return std::nullopt;
      std::string term(bytes.begin(), bytes.end());
      if (is_text && !plat::is_valid_utf8(term)) return std::nullopt;
      return term;
    };
    // Only ordinals are compared per row, so an undamaged segment costs two dictionary lookups
    // however many rows it has.
    std::optional<std::uint64_t> low_ord, high_ord;
    for_each_live_row(*segment, ords.index, ords.values->num_rows(), [&](std::uint32_t row) {
      const std::uint64_t ord = ords.values->get_val(row);
      if (!low_ord || ord < *low_ord) low_ord = ord;
      if (!high_ord || *high_ord < ord) high_ord = ord;
    });
    // No live row holds a value here, so there is no ordinal to look up.
    if (!low_ord) continue;
    std::optional<std::string> low = term_of(*low_ord), high = term_of(*high_ord);
    if (!low || !high) {
      // A damaged term: walk the ordinals present from either end to the first readable one.
      std::set<std::uint64_t> present;
      // The set is sorted and free of duplicates, so each distinct ordinal is tried at most once
      // from either end. It is built only in this case because it can grow to the number of
      // distinct terms.
      for_each_live_row(*segment, ords.index, ords.values->num_rows(),
                        [&](std::uint32_t row) { present.insert(ords.values->get_val(row)); });
      // A side that was already readable skips its loop. If no term is readable, both stay empty
      // and the segment contributes nothing; otherwise both are found, which keeps min and max
      // present together.
      for (auto it = present.begin(); it != present.end() && !low; ++it) low = term_of(*it);
      for (auto it = present.rbegin(); it != present.rend() && !high; ++it) high = term_of(*it);
    }
    // `std::string` compares characters as unsigned bytes, which agrees with the byte order of the
    // dictionary: 0x00 0xff sorts before 0x01.
    if (low && (!min || *low < *min)) min = low;
    if (high && (!max || *max < *high)) max = high;
  }
  if (!min) return ColumnStats{name, std::nullopt, std::nullopt};
  if (is_text) return ColumnStats{name, min, max};
  auto hex = [](const std::string& s) {
    return hex_encode_bytes({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
  };
  return ColumnStats{name, hex(*min), hex(*max)};
}

void append_escaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (const char c : text) {
    // Where `char` is signed, bytes from 0x80 up are negative and would pass the test below 0x20.
    // The unsigned copy lets UTF-8 sequences through unchanged.
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20) {
      out += "\\u00";
      out += kHex[u >> 4];
      out += kHex[u & 15];
    } else {
      out += c;
    }
  }
  out += '"';
}

// Days since 1970-01-01 to the civil date (proleptic Gregorian).
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  // Moves day zero to 0000-03-01. With years starting in March the leap day comes last, so month
  // lengths do not depend on the year. Day 0 becomes 719468, which gives era 4, doe 135080, yoe
  // 369, doy 306, mp 10, and so 1970-01-01.
  z += 719468;
  // An era is 400 years, or 146097 days. Division truncates toward zero, so negative days are
  // shifted first to round down: z = -1 gives era -1 and doe 146096, keeping doe in 0 to 146096.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // `mp` counts months from March as 0; five months from March on span 153 days.
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // January and February close the March-based year, so they belong to the next civil year.
  if (m <= 2) ++y;
}

}  // namespace

std::vector<ColumnStats> collect_column_stats(const Searcher& searcher, const Schema& schema) {
  const auto& segments = searcher.segment_readers();
  std::vector<ColumnStats> out;
  for (const FieldEntry& field : schema.fields()) {
    // Only fast fields have the columns that the helpers scan.
    if (!field.is_fast()) continue;
    const std::string& name = field.name();
    std::optional<ColumnStats> stats;
    switch (field.kind()) {
      case FieldKind::Text:
        stats = dictionary_stats(segments, name, true);
        break;
      case FieldKind::Bytes:
        stats = dictionary_stats(segments, name, false);
        break;
      case FieldKind::U64:
        stats = numeric_stats<std::uint64_t>(segments, name, ColumnType::U64,
                                             [](std::uint64_t v) { return std::to_string(v); });
        break;
      case FieldKind::I64:
        stats = numeric_stats<std::int64_t>(segments, name, ColumnType::I64,
                                            [](std::int64_t v) { return std::to_string(v); });
        break;
      case FieldKind::Date:
        stats = numeric_stats<columnar::DateTime>(segments, name, ColumnType::DateTime,
                                        [](columnar::DateTime v) { return format_date_value(v.timestamp); });
        break;
      case FieldKind::F64:
        stats = f64_stats(segments, name);
        break;
      case FieldKind::Bool:
        stats = bool_stats(segments, name);
        break;
      default:
        // This `continue` acts on the field loop, so the push after the switch is skipped too.
        continue;  // facets, JSON objects and addresses are not reported
    }
    if (stats) out.push_back(std::move(*stats));
  }
  return out;
}

std::vector<ColumnStats> collect_column_stats(const IndexReader& reader, const Schema& schema) {
  // One searcher serves the whole scan, so every field is measured over the same segments.
  return collect_column_stats(reader.searcher(), schema);
}

std::uint64_t live_row_count(const Searcher& searcher) {
  std::uint64_t total = 0;
  // Documents without a value in any fast field are counted as well.
  for (const auto& segment : searcher.segment_readers()) total += segment->num_docs();
  return total;
}

std::string write_stats_json(const std::vector<ColumnStats>& columns, std::uint64_t row_count) {
  std::string out = "{\"row_count\":" + std::to_string(row_count) + ",\"columns\":[";
  bool first = true;
  for (const ColumnStats& c : columns) {
    if (!first) out += ',';
    first = false;
    out += "{\"column\":";
    append_escaped(out, c.column);
    out += ",\"min\":";
    // Values are written as JSON strings even for numbers, so 18446744073709551615 is not rounded
    // by a reader that parses numbers as doubles.
    if (c.min) append_escaped(out, *c.min); else out += "null";
    out += ",\"max\":";
    if (c.max) append_escaped(out, *c.max); else out += "null";
    out += '}';
  }
  out += "]}";
  return out;
}

std::string format_date_value(std::int64_t nanos) {
  std::int64_t seconds = nanos / 1'000'000'000;
  std::int64_t fraction = nanos % 1'000'000'000;
  // Division truncates toward zero, so times before 1970 need a borrow from the next larger unit.
  // For -1: fraction 999999999 and second -1, then in_day 86399 and day -1, which prints
  // 1969-12-31 23:59:59.999999.
  if (fraction < 0) {
    fraction += 1'000'000'000;
    --seconds;
  }
  std::int64_t days = seconds / 86400;
  std::int64_t in_day = seconds % 86400;
  if (in_day < 0) {
    in_day += 86400;
    --days;
  }
  std::int64_t year = 0;
  unsigned month = 0, day = 0;
  civil_from_days(days, year, month, day);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u %02lld:%02lld:%02lld.%06lld", static_cast<long long>(year), month,
                day, static_cast<long long>(in_day / 3600), static_cast<long long>(in_day / 60 % 60),
                static_cast<long long>(in_day % 60), static_cast<long long>(fraction / 1000));
  return buf;
}

std::string hex_encode_bytes(std::span<const std::uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const std::uint8_t b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

std::string format_f64_value(double value) {
  // Handled here because `to_chars` would write "nan"; the sign of a NaN is dropped.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // Fixed notation can run to over 300 characters, for the largest doubles as for the smallest;
  // 400 leaves room for the sign and the point too.
  char buf[400];
  const auto result = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  // `to_chars` writes no terminating null, so the length comes from `result.ptr`.
  return std::string(buf, result.ptr);
}

}  // namespace quarrix::client
