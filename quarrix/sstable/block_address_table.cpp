/*
 * Packs block locations into groups and finds them again by block number or by ordinal. The writer
 * buffers up to 128 locations, fits one line through the starts and one through the first
 * ordinals, then appends a fixed-size metadata record and the bit-packed deviations. The reader
 * decodes a group's metadata first and computes single blocks from it without unpacking the rest.
 * A last partial group reaches the output only through a final flush_block call. Block ends are
 * not stored separately, except for a group's last one, so blocks must lie back to back.
 */
#include "quarrix/sstable/block_address_table.hpp"

#include <cstring>

#include "quarrix/bitpacker/bitpacker.hpp"

namespace quarrix::sstable {

namespace {

// An offset v, relative to the group's first block, at index j. Index j is at least 1 because
// fit_slope divides by it.
struct Point {
  std::uint64_t j;
  std::uint64_t v;
};

// The slope of the line through the points with the largest and the smallest v / j (compared by
// the low 32 bits; the later point wins ties), rounded.
std::uint32_t fit_slope(const std::vector<Point>& points) {
  // A group of one block has no ordinal points; its slope is then 0.
  if (points.empty()) return 0;
  std::size_t imax = 0, imin = 0;
  auto q = [&](std::size_t i) { return static_cast<std::uint32_t>(points[i].v / points[i].j); };
  for (std::size_t i = 1; i < points.size(); ++i) {
    if (q(i) >= q(imax)) imax = i;
    if (q(i) <= q(imin)) imin = i;
  }
  const std::uint64_t js = points[imax].j + points[imin].j;
  // Adding js / 2 rounds to nearest. Points (1,100), (2,210), (3,290) have quotients 100, 105 and
  // 96, so the second and third are chosen: (210 + 290 + 2) / 5 gives slope 100.
  return static_cast<std::uint32_t>((points[imax].v + points[imin].v + js / 2) / js);
}

// The subtraction wraps for a point below the line; reading the result as signed recovers the
// sign, and the magnitude is returned.
std::uint64_t deviation(const Point& p, std::uint32_t slope) {
  const std::uint64_t d = p.v - std::uint64_t{slope} * p.j;
  return static_cast<std::int64_t>(d) < 0 ? std::uint64_t{0} - d : d;
}

// The extra bit makes room for the bias that keeps stored values non-negative. With slope 100 the
// points above deviate by 0, 10 and -10; 10 needs 4 bits, so the width is 5, the bias 16 and the
// stored values 16, 26 and 6. The width is at least 1 even when the points lie exactly on the
// line, as group() requires.
std::uint32_t width_of(const std::vector<Point>& points, std::uint32_t slope) {
  std::uint64_t largest = 0;
  for (const Point& p : points) largest = std::max(largest, deviation(p, slope));
  return std::uint32_t{bitpacker::num_bits_for_max(largest)} + 1;
}

template <typename T>
void put(std::vector<std::uint8_t>& out, T value) {
  const std::size_t at = out.size();
  out.resize(at + sizeof(T));
  std::memcpy(out.data() + at, &value, sizeof(T));
}

template <typename T>
T get_le(const std::uint8_t* p) {
  T value;
  std::memcpy(&value, p, sizeof(T));
  return value;
}

}  // namespace

IoStatus BlockAddressTableWriter::write(const BlockLocation& location) {
  buffer_.push_back(location);
  if (buffer_.size() == kBlockGroupLen) return flush_block();
  return {};
}

IoStatus BlockAddressTableWriter::flush_block() {
  if (buffer_.empty()) return {};
  const std::size_t n = buffer_.size();
  const std::uint64_t s0 = buffer_.front().start;
  const std::uint64_t o0 = buffer_.front().first_ordinal;
  std::vector<Point> starts, ordinals;
  // Block 0 is left out: its start and ordinal go into the metadata unpacked.
  for (std::size_t j = 1; j < n; ++j) {
    starts.push_back({j, buffer_[j].start - s0});
    ordinals.push_back({j, buffer_[j].first_ordinal - o0});
  }
  // The end of the last block acts as the start of a block n, so a reader gets the end of block k
  // from the start entry of block k + 1.
  starts.push_back({n, buffer_.back().end - s0});
  const std::uint32_t start_slope = fit_slope(starts);
  const std::uint32_t ordinal_slope = fit_slope(ordinals);
  const std::uint32_t sw = width_of(starts, start_slope);
  const std::uint32_t ow = width_of(ordinals, ordinal_slope);
  // Checked before anything is appended, so a refused group leaves both outputs unchanged. The
  // limit comes from value_at, which loads 8 bytes and shifts by up to 7 bits: 7 + 56 still fits
  // in 64.
  if (sw > 56 || ow > 56) {
    return io_fail(IoError(IoErrorKind::InvalidInput,
                           "block addresses deviate too far from their group's line to be indexed"));
  }
  // Must be taken before this group's bits are written, as it is where they begin. The order and
  // sizes of these fields must match the offsets read in group().
  put<std::uint64_t>(meta_, packed_.size());
  put<std::uint64_t>(meta_, s0);
  put<std::uint64_t>(meta_, o0);
  put<std::uint32_t>(meta_, start_slope);
  put<std::uint32_t>(meta_, ordinal_slope);
  meta_.push_back(static_cast<std::uint8_t>(ow));
  meta_.push_back(static_cast<std::uint8_t>(sw));
  put<std::uint16_t>(meta_, static_cast<std::uint16_t>(n - 1));

  const std::uint64_t start_bias = std::uint64_t{1} << (sw - 1);
  const std::uint64_t ordinal_bias = std::uint64_t{1} << (ow - 1);
  bitpacker::BitpackedWriter bits;
  for (std::size_t j = 1; j < n; ++j) {
    const Point& s = starts[j - 1];
    const Point& o = ordinals[j - 1];
    bits.write(s.v - std::uint64_t{start_slope} * s.j + start_bias, static_cast<std::uint8_t>(sw), packed_);
    bits.write(o.v - std::uint64_t{ordinal_slope} * o.j + ordinal_bias, static_cast<std::uint8_t>(ow), packed_);
  }
  const Point& e = starts.back();
  bits.write(e.v - std::uint64_t{start_slope} * e.j + start_bias, static_cast<std::uint8_t>(sw), packed_);
  // Pads out the last byte, so that the next group's offset can be a whole number of bytes.
  bits.flush(packed_);
  buffer_.clear();
  return {};
}

std::optional<BlockAddressTable> BlockAddressTable::open(OwnedBytes meta, OwnedBytes packed) {
  // Only the metadata length is checked here; widths and offsets are checked when a group is
  // looked up.
  if (meta.len() % kBlockGroupMetaLen != 0) return std::nullopt;
  BlockAddressTable table;
  table.meta_ = std::move(meta);
  table.packed_ = std::move(packed);
  return table;
}

std::optional<BlockAddressTable::GroupMeta> BlockAddressTable::group(std::size_t g) const {
  if (g >= num_groups()) return std::nullopt;
  const std::uint8_t* p = meta_.data() + g * kBlockGroupMetaLen;
  GroupMeta m{get_le<std::uint64_t>(p),      get_le<std::uint64_t>(p + 8),  get_le<std::uint64_t>(p + 16),
              get_le<std::uint32_t>(p + 24), get_le<std::uint32_t>(p + 28), p[32],
              p[33],                         std::uint32_t{get_le<std::uint16_t>(p + 34)} + 1};
  // Widths come from the bytes: 1 to 56 are readable; the packed bytes must start in the table.
  if (m.start_width == 0 || m.start_width > 56 || m.ordinal_width == 0 || m.ordinal_width > 56) return std::nullopt;
  // An offset equal to the length passes and gives an empty span, which the bit-length check in
  // block_addr_in_group then refuses.
  if (m.offset > packed_.len()) return std::nullopt;
  return m;
}

namespace {

// The w-bit value at bit `bit` of `bytes` (zero past the end); w at most 56.
std::uint64_t value_at(std::span<const std::uint8_t> bytes, std::uint64_t bit, std::uint32_t w) {
  // Starting from zero lets a short copy near the end leave the missing high bytes zero. Bit 13,
  // for example, is read from byte 1 with a shift of 5.
  std::uint64_t word = 0;
  const std::uint64_t at = bit / 8;
  if (at < bytes.size()) std::memcpy(&word, bytes.data() + at, std::min<std::uint64_t>(8, bytes.size() - at));
  return (word >> (bit % 8)) & ((std::uint64_t{1} << w) - 1);
}

}  // namespace

std::optional<BlockLocation> BlockAddressTable::block_addr_in_group(const GroupMeta& m, std::uint64_t k) const {
  if (k >= m.count) return std::nullopt;
  const auto bytes = packed_.as_slice().subspan(m.offset);
  const std::uint64_t sw = m.start_width, ow = m.ordinal_width;
  const std::uint64_t stride = sw + ow;
  // The furthest bit read is the end of the start entry in slot k. With widths 5 and 3 and k = 2,
  // that slot begins at bit 16 and needs 21 bits.
  if (k * stride + sw > 8 * std::uint64_t{bytes.size()}) return std::nullopt;
  const std::uint64_t sbias = std::uint64_t{1} << (sw - 1);
  const std::uint64_t obias = std::uint64_t{1} << (ow - 1);
  BlockLocation loc;
  if (k == 0) {
    loc.start = m.start;
    loc.first_ordinal = m.ordinal;
  } else {
    // Block k sits in slot k - 1, since block 0 has no slot. Unsigned wrap-around makes removing
    // the bias work for deviations of either sign.
    loc.start = m.start + std::uint64_t{m.start_slope} * k + value_at(bytes, (k - 1) * stride, m.start_width) - sbias;
    loc.first_ordinal =
        m.ordinal + std::uint64_t{m.ordinal_slope} * k + value_at(bytes, (k - 1) * stride + sw, m.ordinal_width) - obias;
  }
  // Slot k holds the start of the next block or, for the last block, the extra end entry; both are
  // decoded the same way.
  loc.end = m.start + std::uint64_t{m.start_slope} * (k + 1) + value_at(bytes, k * stride, m.start_width) - sbias;
  return loc;
}

std::optional<std::uint64_t> BlockAddressTable::ordinal_in_group(const GroupMeta& m, std::uint64_t k) const {
  if (k == 0) return m.ordinal;
  const auto bytes = packed_.as_slice().subspan(m.offset);
  const std::uint64_t stride = std::uint64_t{m.start_width} + m.ordinal_width;
  if (k >= m.count || k * stride + m.start_width > 8 * std::uint64_t{bytes.size()}) return std::nullopt;
  return m.ordinal + std::uint64_t{m.ordinal_slope} * k +
         value_at(bytes, (k - 1) * stride + m.start_width, m.ordinal_width) - (std::uint64_t{1} << (m.ordinal_width - 1));
}

std::optional<BlockLocation> BlockAddressTable::block_meta(std::uint64_t block) const {
  const auto m = group(block / kBlockGroupLen);
  if (!m) return std::nullopt;
  return block_addr_in_group(*m, block % kBlockGroupLen);
}

std::optional<std::pair<std::uint64_t, BlockLocation>> BlockAddressTable::binary_search_ord(
    std::uint64_t ordinal) const {
  const std::size_t groups = num_groups();
  if (groups == 0) return std::nullopt;
  // The last group whose first ordinal is at most `ordinal` (group 0 when none is).
  std::size_t lo = 0, hi = groups;
  // Stays 0 when the ordinal lies before the first group, so the search then answers block 0.
  std::size_t found = 0;
  bool exact = false;
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (mid >= groups) break;
    // Reads just the first ordinal, at byte 16 of the record; the full metadata is decoded and
    // checked only for the chosen group.
    const std::uint8_t* p = meta_.data() + mid * kBlockGroupMetaLen + 16;
    const std::uint64_t o0 = get_le<std::uint64_t>(p);
    if (o0 == ordinal) {
      found = mid;
      exact = true;
      break;
    }
    if (o0 < ordinal) {
      found = mid;
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  const auto m = group(found);
  if (!m) return std::nullopt;
  std::uint64_t k = 0;
  if (!exact && m->count > 1) {
    // Block 0 is already known to be the fallback, so k stays 0 if block 1 starts beyond the
    // ordinal. For first ordinals 0, 40, 90, 130 and ordinal 100, mid 2 gives 90 and sets k = 2,
    // then mid 3 gives 130 and ends the search at 2.
    std::uint64_t a = 1, b = m->count;  // search [a, b)
    while (a < b) {
      const std::uint64_t mid = a + (b - a) / 2;
      const auto o = ordinal_in_group(*m, mid);
      if (!o) return std::nullopt;
      if (*o == ordinal) {
        k = mid;
        break;
      }
      if (*o < ordinal) {
        k = mid;
        a = mid + 1;
      } else {
        b = mid;
      }
    }
  }
  const auto loc = block_addr_in_group(*m, k);
  if (!loc) return std::nullopt;
  // Turns the position in the group into a table-wide number: group 2, block 5 is block 261. An
  // ordinal past the last key still answers the last block, as the table holds no total.
  return std::pair{found * kBlockGroupLen + k, *loc};
}

}  // namespace quarrix::sstable
