/*
 * Turns 128-bit values into small consecutive codes by leaving out large unused stretches, and
 * stores, reopens and searches columns of such codes. Writing sorts the distinct values, chooses
 * the holes, numbers what remains from 1, then packs one code per row and adds a footer describing
 * the ranges. Opening works from the end of the bytes backwards and rebuilds the same numbering.
 * Codes rise with the values, so a search by value becomes a search by code.
 */
#include "quarrix/columnar/column_values/compact_space.hpp"

#include <algorithm>
#include <cstring>
#include <queue>
#include <stdexcept>

#include "quarrix/common/vint.hpp"

namespace quarrix::columnar {
namespace {

// Number of bits needed to write v, with 0 for zero: 8 gives 4. The halves are tested first
// because __builtin_clzll is undefined for zero.
std::uint32_t bit_len(u128 v) {
  const auto hi = static_cast<std::uint64_t>(v >> 64);
  const auto lo = static_cast<std::uint64_t>(v);
  if (hi != 0) return 128 - static_cast<std::uint32_t>(__builtin_clzll(hi));
  return lo == 0 ? 0 : 64 - static_cast<std::uint32_t>(__builtin_clzll(lo));
}

// Writes seven bits at a time, lowest first, and sets the top bit on the last byte only: 300
// becomes 0x2C, 0x82.
void write_vint_u128(u128 value, std::vector<std::uint8_t>& out) {
  while (value >= 128) {
    out.push_back(static_cast<std::uint8_t>(value & 127));
    value >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(value) | 0x80);
}

// Moves the cursor only on success; a failed read leaves it where it was.
IoResult<u128> read_vint_u128(std::span<const std::uint8_t>& cursor) {
  u128 value = 0;
  for (std::size_t i = 0; i < cursor.size(); ++i) {
    const std::uint8_t b = cursor[i];
    const unsigned shift = static_cast<unsigned>(7 * i);
    // The 19th byte has shift 126 and room for two more bits, so larger payloads are refused, as
    // is a 20th byte. Testing the shift first keeps the second shift amount valid.
    if (shift >= 128 || (shift > 121 && (b & 0x7F) >> (128 - shift) != 0))
      return io_fail(IoError::invalid_data("Corrupted data. Invalid VInt 128"));
    value |= static_cast<u128>(b & 0x7F) << shift;
    if (b & 0x80) {
      cursor = cursor.subspan(i + 1);
      return value;
    }
  }
  return io_fail(IoError::invalid_data("Reach end of buffer while reading VInt"));
}

// A run of absent values, both ends inclusive.
struct Gap {
  u128 start;
  u128 end;
  u128 size() const { return end - start + 1; }
};

std::vector<CompactRange> ranges_from_holes(std::vector<Gap> holes) {
  std::sort(holes.begin(), holes.end(), [](const Gap& a, const Gap& b) { return a.start < b.start; });
  std::vector<CompactRange> ranges;
  if (holes.empty()) return {CompactRange{0, 0, 1}};
  if (holes.front().start != 0) ranges.push_back({0, holes.front().start - 1, 0});
  for (std::size_t i = 0; i + 1 < holes.size(); ++i) {
    // Touching holes would leave a range whose end lies before its start, so they must have been
    // merged earlier.
    if (holes[i].end >= holes[i + 1].start || holes[i].end + 1 == holes[i + 1].start)
      throw std::logic_error("overlapping or adjacent ranges detected");
    ranges.push_back({holes[i].end + 1, holes[i + 1].start - 1, 0});
  }
  if (holes.back().end != kU128Max) ranges.push_back({holes.back().end + 1, kU128Max, 0});
  std::uint32_t next = 1;
  for (auto& r : ranges) {
    r.compact_start = next;
    next = next + static_cast<std::uint32_t>(r.end - r.start) + 1;
  }
  return ranges;
}

}  // namespace

// Finds the last range starting at or before the value; a value past that range's end lies in a
// hole and has no code. This relies on ranges sorted by start.
std::optional<std::uint32_t> CompactSpace::to_compact(u128 value) const {
  auto it = std::upper_bound(ranges_.begin(), ranges_.end(), value,
                             [](u128 v, const CompactRange& r) { return v < r.start; });
  if (it == ranges_.begin()) return std::nullopt;
  --it;
  if (value > it->end) return std::nullopt;
  return it->compact_start + static_cast<std::uint32_t>(value - it->start);
}

// Code 0 precedes every range and yields nothing, as does a code beyond the last range.
std::optional<u128> CompactSpace::from_compact(std::uint32_t code) const {
  auto it = std::upper_bound(ranges_.begin(), ranges_.end(), code,
                             [](std::uint32_t c, const CompactRange& r) { return c < r.compact_start; });
  if (it == ranges_.begin()) return std::nullopt;
  --it;
  const u128 offset = code - it->compact_start;
  if (offset > it->end - it->start) return std::nullopt;
  return it->start + offset;
}

// Requires at least one range.
std::uint32_t CompactSpace::last_code() const {
  const auto& r = ranges_.back();
  return r.compact_start + static_cast<std::uint32_t>(r.end - r.start);
}

std::optional<CompactSpace> try_build_compact_space(std::span<const u128> values, std::uint32_t num_vals) {
  // An empty column still gets one range, holding 0 with code 1, so the writer can look up its
  // placeholder maximum of 0.
  if (values.empty()) return CompactSpace({CompactRange{0, 0, 1}});
  auto smaller = [](const Gap& a, const Gap& b) {
    // Puts the largest gap on top of the queue and, among equal sizes, the one with the lowest
    // start, which makes the result deterministic.
    return a.size() != b.size() ? a.size() < b.size() : a.start > b.start;
  };
  std::priority_queue<Gap, std::vector<Gap>, decltype(smaller)> candidates(smaller);
  for (std::size_t i = 0; i + 1 < values.size(); ++i) {
    const u128 a = values[i], b = values[i + 1];
    // Only runs of three or more absent values are considered as holes.
    if (b - a >= 4) candidates.push(Gap{a + 1, b - 1});
  }
  const u128 min = values.front(), max = values.back();
  // Counts the values still covered, which is also the last code since numbering starts at 1. The
  // full space holds 2^128 values, one more than u128 can express, so it is capped.
  u128 amplitude = max - min == kU128Max ? kU128Max : max - min + 1;
  std::uint32_t bits = bit_len(amplitude);
  std::vector<Gap> holes;
  // Everything outside min..max is cut without weighing the cost.
  if (min > 0) holes.push_back({0, min - 1});
  if (max < kU128Max) holes.push_back({max + 1, kU128Max});
  bool committed = !holes.empty();
  std::vector<Gap> pending;
  u128 pending_sum = 0;
  while (!candidates.empty()) {
    pending.push_back(candidates.top());
    candidates.pop();
    pending_sum += pending.back().size();
    const std::uint32_t new_bits = bit_len(amplitude - pending_sum);
    // Gaps collect until together they shorten the code. Each is charged 36 bits against the bits
    // saved over all rows: with 100 rows and one bit saved, two gaps (72) are accepted and three
    // (108) are not. Above 32 bits any saving is taken, because such codes cannot be stored.
    // Rejected gaps stay pending, as more of them may save another bit.
    if (new_bits != bits && (bits > 32 || 36 * u128{pending.size()} < u128{bits - new_bits} * num_vals)) {
      holes.insert(holes.end(), pending.begin(), pending.end());
      amplitude -= pending_sum;
      bits = new_bits;
      pending.clear();
      pending_sum = 0;
      committed = true;
    }
  }
  if (!committed && !pending.empty()) holes.push_back(pending.front());
  if (bits > 32) return std::nullopt;
  return CompactSpace(ranges_from_holes(std::move(holes)));
}

CompactSpace build_compact_space(std::span<const u128> values, std::uint32_t num_vals) {
  auto space = try_build_compact_space(values, num_vals);
  if (!space) throw std::logic_error("assertion failed: amplitude_bits <= 32");
  return std::move(*space);
}

IoStatus write_u128_column_values(std::span<const u128> rows, ByteSink& sink) {
  std::vector<u128> distinct(rows.begin(), rows.end());
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  const auto num_vals = static_cast<std::uint32_t>(rows.size());
  auto space = try_build_compact_space(distinct, num_vals);
  if (!space) return io_fail(IoError::invalid_data("Too many distinct values for the compact space of one column"));
  const u128 min = distinct.empty() ? 0 : distinct.front();
  const u128 max = distinct.empty() ? 0 : distinct.back();
  const auto max_code = space->to_compact(max);
  if (!max_code) throw std::logic_error("could not convert max value to compact space");
  // The space ends at the maximum, so its code is the largest, and the width taken from it fits
  // every row.
  if (*max_code != space->last_code()) throw std::logic_error("assertion failed: max code is the last code");
  const auto num_bits = static_cast<std::uint8_t>(bit_len(*max_code));

  std::vector<std::uint8_t> out;
  // This count and the codec byte form the header that read_u128_codec_header consumes before open
  // gets the rest.
  vint_write_u64(num_vals, out);
  out.push_back(1);
  bitpacker::BitpackedWriter writer;
  for (u128 v : rows) {
    const auto code = space->to_compact(v);
    if (!code) return io_fail(IoError::invalid_data("Could not convert value to compact_space. This is a bug."));
    writer.write(*code, num_bits, out);
  }
  writer.flush(out);
  const std::size_t footer_start = out.size();
  // Eight zero bytes start the footer; open steps over them.
  out.resize(out.size() + 8, 0);
  write_vint_u128(min, out);
  write_vint_u128(max, out);
  vint_write_u64(num_vals, out);
  out.push_back(num_bits);
  vint_write_u64(space->ranges().size(), out);
  u128 prev_end = 0;
  for (const auto& r : space->ranges()) {
    // Ranges are stored as the distance from the previous end and the length less one: 10..12 and
    // 100..101 become 10, 2, 88, 1.
    write_vint_u128(r.start - prev_end, out);
    write_vint_u128(r.end - r.start, out);
    prev_end = r.end;
  }
  // The length excludes its own four bytes, which come last, low byte first, so the footer can be
  // found from the end.
  const auto footer_len = static_cast<std::uint32_t>(out.size() - footer_start);
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(footer_len >> (8 * i)));
  // Everything is assembled in memory first, so an earlier failure writes nothing to the sink.
  return sink.write_all(out);
}

IoResult<std::uint32_t> read_u128_codec_header(OwnedBytes& bytes) {
  std::span<const std::uint8_t> cursor = bytes.as_slice();
  auto num_vals = vint_read_u64(cursor);
  if (!num_vals) return io_fail(num_vals.error());
  if (*num_vals > UINT32_MAX) return io_fail(IoError::invalid_data("Value count exceeds u32"));
  if (cursor.empty()) return io_fail(IoError::unexpected_eof());
  if (cursor[0] != 1) return io_fail(IoError::invalid_data("Unknown code `" + std::to_string(cursor[0]) + ".`"));
  // Advances past the VInt and the codec byte together, and only once both were accepted: a
  // two-byte count moves it by 3.
  bytes.advance(bytes.len() - cursor.size() + 1);
  return static_cast<std::uint32_t>(*num_vals);
}

IoResult<std::shared_ptr<const CompactSpaceColumn>> CompactSpaceColumn::open(OwnedBytes bytes) {
  if (bytes.len() < 4) return io_fail(IoError::unexpected_eof());
  std::uint32_t footer_len;
  std::memcpy(&footer_len, bytes.data() + bytes.len() - 4, 4);
  // The footer holds at least its eight leading bytes; this check keeps the subtraction below from
  // wrapping.
  if (footer_len < 8) return io_fail(IoError::unexpected_eof());
  if (footer_len > bytes.len() - 4) return io_fail(IoError::invalid_data("Compact space footer exceeds the column"));
  const std::size_t data_len = bytes.len() - 4 - footer_len;
  std::span<const std::uint8_t> cursor = bytes.as_slice().subspan(data_len + 8, footer_len - 8);
  auto min = read_vint_u128(cursor);
  if (!min) return io_fail(min.error());
  auto max = read_vint_u128(cursor);
  if (!max) return io_fail(max.error());
  auto num_rows = vint_read_u64(cursor);
  if (!num_rows) return io_fail(num_rows.error());
  if (*num_rows > UINT32_MAX) return io_fail(IoError::invalid_data("Row count exceeds u32"));
  if (cursor.empty()) return io_fail(IoError::unexpected_eof());
  auto unpacker = bitpacker::BitpackedReader::open(cursor[0]);
  if (!unpacker) return io_fail(IoError::invalid_data("assertion failed: num_bits <= 7 * 8 || num_bits == 64"));
  cursor = cursor.subspan(1);
  auto num_ranges = vint_read_u64(cursor);
  if (!num_ranges) return io_fail(num_ranges.error());
  std::vector<CompactRange> ranges;
  u128 prev_end = 0;
  std::uint32_t next_code = 1;
  for (std::uint64_t i = 0; i < *num_ranges; ++i) {
    auto gap = read_vint_u128(cursor);
    if (!gap) return io_fail(gap.error());
    auto len = read_vint_u128(cursor);
    if (!len) return io_fail(len.error());
    const u128 start = prev_end + *gap;
    const u128 end = start + *len;
    // Refuses sums that wrapped and ranges that touch or overlap, since the binary searches need
    // ascending starts. Only the first range may start at 0, where no previous end exists.
    if (start < prev_end || end < start || (i > 0 && start <= prev_end))
      return io_fail(IoError::invalid_data("Compact space ranges out of order"));
    ranges.push_back({start, end, next_code});
    // Repeats the numbering of ranges_from_holes, because the codes' starting points are not
    // stored.
    next_code = next_code + static_cast<std::uint32_t>(*len) + 1;
    prev_end = end;
  }
  if (ranges.empty() && *num_rows > 0) return io_fail(IoError::invalid_data("Compact space without ranges"));
  // The row count is at most 32 bits wide by now, so this product cannot overflow 64 bits.
  if (data_len < (*num_rows * unpacker->num_bits() + 7) / 8)
    return io_fail(IoError::invalid_data("Compact codes shorter than their row count requires"));
  return std::make_shared<const CompactSpaceColumn>(bytes.slice(0, data_len), *unpacker, *min, *max,
                                                    static_cast<std::uint32_t>(*num_rows), CompactSpace(std::move(ranges)));
}

void CompactSpaceColumn::rows_in_code_range(std::uint32_t low, std::uint32_t high, std::uint32_t start,
                                            std::uint32_t end, std::vector<std::uint32_t>& rows) const {
  end = std::min(end, num_rows_);
  if (low > high || start >= end) return;
  std::vector<std::uint32_t> found;
  // Filters into a separate vector, so rows already collected by the caller are kept whatever
  // filter_range does with its output.
  unpacker_.filter_range(low, high, start, end, data_.as_slice(), found);
  rows.insert(rows.end(), found.begin(), found.end());
}

// A bound that falls in a hole moves inward to the nearest covered value. With codes 1 to 3 for
// 10..12 and 4 to 5 for 100..101, the query 11..50 becomes codes 2..3, while 20..60 becomes 4..3,
// which rows_in_code_range treats as empty.
void CompactSpaceColumn::rows_in_value_range(u128 low, u128 high, std::uint32_t start, std::uint32_t end,
                                             std::vector<std::uint32_t>& rows) const {
  const auto& ranges = space_.ranges();
  if (low > high || ranges.empty()) return;
  // Index of the last range starting at or before v, or -1 when v precedes all ranges.
  auto range_of = [&](u128 v) -> std::ptrdiff_t {
    auto it = std::upper_bound(ranges.begin(), ranges.end(), v,
                               [](u128 x, const CompactRange& r) { return x < r.start; });
    return (it - ranges.begin()) - 1;
  };
  auto last_code_of = [](const CompactRange& r) { return r.compact_start + static_cast<std::uint32_t>(r.end - r.start); };
  std::uint32_t low_code;
  const std::ptrdiff_t lo = range_of(low);
  if (lo < 0) {
    low_code = ranges.front().compact_start;
  } else if (low <= ranges[lo].end) {
    low_code = ranges[lo].compact_start + static_cast<std::uint32_t>(low - ranges[lo].start);
  } else if (static_cast<std::size_t>(lo) + 1 < ranges.size()) {
    low_code = ranges[lo + 1].compact_start;
  } else {
    // The lower bound lies past the last range, so no stored value can match.
    return;
  }
  const std::ptrdiff_t hi = range_of(high);
  if (hi < 0) return;
  const std::uint32_t high_code = high <= ranges[hi].end
                                      ? ranges[hi].compact_start + static_cast<std::uint32_t>(high - ranges[hi].start)
                                      : last_code_of(ranges[hi]);
  rows_in_code_range(low_code, high_code, start, end, rows);
}

}  // namespace quarrix::columnar
