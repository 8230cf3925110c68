/*
 * Packs per-term records into blocks and reads single ones back without unpacking the rest. The
 * writer buffers terms until a block is full, then appends one fixed-size metadata record and a
 * bit stream for the terms after the first; `serialize` flushes the short last block and joins
 * header, metadata and entries. The reader checks the header in `open` and leaves the fields of a
 * block to `get`. A range ends where the next one starts, so only starts are packed, plus one
 * closing entry per block. Writer and reader must agree on field order and the 56-bit limit.
 */
#include "quarrix/src/termdict/term_info_store.hpp"

#include "quarrix/common/little_endian.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

namespace quarrix {
namespace {

// Smallest width that holds `v`: 0 gives 0 bits, 255 gives 8 and 256 gives 9.
std::uint8_t bit_len(std::uint64_t v) { return static_cast<std::uint8_t>(64 - std::countl_zero(v)); }

struct BlockMeta {
  std::uint64_t offset;
  TermInfo ref;
  std::uint8_t doc_freq_bits;
  std::uint8_t postings_bits;
  std::uint8_t positions_bits;
};

// The byte positions must match the stores in `flush_block`. Lengths take 4 bytes, so ends are
// rebuilt as start plus length; the widths come back unchecked and `get` tests them before use.
BlockMeta decode_meta(const std::uint8_t* p) {
  BlockMeta m{};
  m.offset = load_le(p, 8);
  m.ref.doc_freq = static_cast<std::uint32_t>(load_le(p + 8, 4));
  m.ref.postings_range.start = load_le(p + 12, 8);
  m.ref.postings_range.end = m.ref.postings_range.start + load_le(p + 20, 4);
  m.ref.positions_range.start = load_le(p + 24, 8);
  m.ref.positions_range.end = m.ref.positions_range.start + load_le(p + 32, 4);
  m.doc_freq_bits = p[36];
  m.postings_bits = p[37];
  m.positions_bits = p[38];
  return m;
}

IoError corrupt(std::string message) { return IoError::invalid_data(std::move(message)); }

// Reads the `width`-bit field at bit `bit` of `data`; a tail shorter than 8 bytes is read zero-filled.
IoResult<std::uint64_t> read_field(std::span<const std::uint8_t> data, std::uint64_t bit, std::uint8_t width) {
  // Must precede the bounds check: a block whose widths are all zero writes no entry bytes, so its
  // fields have no address.
  if (width == 0) return 0;
  const std::uint64_t addr = bit / 8;
  if (addr >= data.size()) return io_fail(corrupt("term info entry lies past the end of the entries"));
  std::uint64_t word = load_le(data.data() + addr, std::min<std::uint64_t>(8, data.size() - addr));
  // The shift drops up to 7 bits, and 56 + 7 = 63 still fits the loaded word. Bit 13 with width 10
  // loads from byte 1, shifts by 5 and masks with 0x3FF.
  return (word >> (bit % 8)) & ((std::uint64_t{1} << width) - 1);
}

// Adds a difference to a reference offset; a sum past u64 can only come from damaged bytes.
IoResult<std::uint64_t> add_offset(std::uint64_t base, std::uint64_t delta) {
  if (delta > std::numeric_limits<std::uint64_t>::max() - base) return io_fail(corrupt("Invalid data"));
  return base + delta;
}

}  // namespace

IoResult<TermInfoStore> TermInfoStore::open(const FileSlice& slice) {
  if (slice.len() < 16) return io_fail(IoError::unexpected_eof());
  auto header = slice.read_bytes_slice(0, 16);
  if (!header) return io_fail(header.error());
  const std::uint64_t meta_len = load_le(header->data(), 8);
  const std::uint64_t num_terms = load_le(header->data() + 8, 8);
  const FileSlice rest = slice.slice_from(16);
  if (meta_len > rest.len()) return io_fail(corrupt("term info block metadata is longer than the store"));
  // Rounds up: 300 terms need (300 + 255) / 256 = 2 blocks. The sum may wrap for a count near the
  // u64 maximum; the test below refuses such counts whatever came out here.
  const std::uint64_t num_blocks = (num_terms + kTermInfoBlockLen - 1) / kTermInfoBlockLen;
  if (num_terms > std::numeric_limits<std::uint64_t>::max() - kTermInfoBlockLen ||
      num_blocks > meta_len / kTermInfoBlockMetaLen) {
    return io_fail(corrupt("Failed to deserialize terminfoblockmeta"));
  }
  TermInfoStore store;
  auto meta = rest.read_bytes_slice(0, meta_len);
  if (!meta) return io_fail(meta.error());
  auto entries = rest.read_bytes_slice(meta_len, rest.len());
  if (!entries) return io_fail(entries.error());
  store.block_meta_ = std::move(*meta);
  store.entries_ = std::move(*entries);
  store.num_terms_ = num_terms;
  return store;
}

IoResult<TermInfo> TermInfoStore::get(std::uint64_t ord) const {
  if (ord >= num_terms_) return io_fail(corrupt("term ordinal " + std::to_string(ord) + " out of range"));
  const std::uint64_t block = ord / kTermInfoBlockLen;
  const std::uint64_t k = ord % kTermInfoBlockLen;
  const std::uint64_t meta_at = block * kTermInfoBlockMetaLen;
  if (meta_at + kTermInfoBlockMetaLen > block_meta_.len()) {
    return io_fail(corrupt("Failed to deserialize terminfoblockmeta"));
  }
  const BlockMeta m = decode_meta(block_meta_.data() + meta_at);
  if (k == 0) return m.ref;
  if (m.doc_freq_bits > 56 || m.postings_bits > 56 || m.positions_bits > 56) {
    return io_fail(corrupt("assertion failed: num_bits <= 56"));
  }
  if (m.offset > entries_.len()) return io_fail(corrupt("term info block offset past the entries"));
  const auto data = entries_.as_slice().subspan(m.offset);
  const std::uint64_t entry_bits = std::uint64_t{m.doc_freq_bits} + m.postings_bits + m.positions_bits;
  // The first term has no entry, so term k owns entry k - 1. With widths 10, 4 and 3 an entry
  // takes 17 bits: for k = 2 the start is read at bit 17 and the end at bit 34, which is the next
  // term's start or the closing entry.
  const std::uint64_t prev = (k - 1) * entry_bits;
  const std::uint64_t cur = k * entry_bits;

  auto postings_start = read_field(data, prev, m.postings_bits);
  auto postings_end = read_field(data, cur, m.postings_bits);
  auto positions_start = read_field(data, prev + m.postings_bits, m.positions_bits);
  auto positions_end = read_field(data, cur + m.postings_bits, m.positions_bits);
  auto doc_freq = read_field(data, prev + m.postings_bits + m.positions_bits, m.doc_freq_bits);
  for (const auto* r : {&postings_start, &postings_end, &positions_start, &positions_end, &doc_freq}) {
    if (!*r) return io_fail(r->error());
  }
  // Fields may be up to 56 bits wide, so damaged bytes can yield a frequency beyond 32 bits or an
  // end before its start.
  if (*postings_end < *postings_start || *positions_end < *positions_start || *doc_freq > 0xFFFFFFFFu) {
    return io_fail(corrupt("Invalid data"));
  }
  TermInfo info;
  info.doc_freq = static_cast<std::uint32_t>(*doc_freq);
  const std::uint64_t ps = m.ref.postings_range.start;
  const std::uint64_t qs = m.ref.positions_range.start;
  auto a = add_offset(ps, *postings_start), b = add_offset(ps, *postings_end);
  auto c = add_offset(qs, *positions_start), d = add_offset(qs, *positions_end);
  if (!a || !b || !c || !d) return io_fail(corrupt("Invalid data"));
  info.postings_range = {*a, *b};
  info.positions_range = {*c, *d};
  return info;
}

void TermInfoStoreWriter::write_term_info(const TermInfo& info) {
  block_.push_back(info);
  ++num_terms_;
  if (block_.size() == kTermInfoBlockLen) {
    // A refused block is reported by serialize, which the caller must call to get any bytes.
    if (auto st = flush_block(); !st) {
      // Emptied even on failure, so that the next block still begins at a multiple of 256.
      block_.clear();
      if (!error_) error_ = st.error();
    }
  }
}

IoStatus TermInfoStoreWriter::flush_block() {
  if (block_.empty()) return {};
  const TermInfo& ref = block_.front();
  const TermInfo& last = block_.back();
  // The refusals all come before the first store, so a refused block leaves `metas_` and
  // `entries_` untouched.
  if (ref.postings_range.len() > 0xFFFFFFFFu || ref.positions_range.len() > 0xFFFFFFFFu) {
    return io_fail(IoError::invalid_data("assertion failed: num_bytes <= u32::MAX as usize"));
  }
  if (last.postings_range.end < ref.postings_range.start || last.positions_range.end < ref.positions_range.start) {
    return io_fail(IoError::invalid_data("term info ranges out of order"));
  }
  std::uint32_t max_doc_freq = 0;
  for (std::size_t i = 1; i < block_.size(); ++i) max_doc_freq = std::max(max_doc_freq, block_[i].doc_freq);
  // In an ordered block the last end is the largest difference, so its width fits every start too.
  // A first start of 100 and a last end of 1100 give 1000, which takes 10 bits.
  const std::uint8_t postings_bits = bit_len(last.postings_range.end - ref.postings_range.start);
  const std::uint8_t positions_bits = bit_len(last.positions_range.end - ref.positions_range.start);
  const std::uint8_t doc_freq_bits = bit_len(max_doc_freq);
  if (postings_bits > 56 || positions_bits > 56) {
    return io_fail(IoError::invalid_data("term info block needs more than 56 bits"));
  }

  store_le(metas_, entries_.size(), 8);
  store_le(metas_, ref.doc_freq, 4);
  store_le(metas_, ref.postings_range.start, 8);
  store_le(metas_, ref.postings_range.len(), 4);
  store_le(metas_, ref.positions_range.start, 8);
  store_le(metas_, ref.positions_range.len(), 4);
  metas_.push_back(doc_freq_bits);
  metas_.push_back(postings_bits);
  metas_.push_back(positions_bits);

  // Little-endian bit stream: whole words while writing, the last partial word as few bytes as hold it.
  std::uint64_t acc = 0;
  unsigned used = 0;
  // `used` stays below 64 between calls, and `value` must fit `width` because nothing masks it.
  // With 50 bits used and a width of 20, the low 14 bits complete the word, `value >> 14` is
  // carried over and `used` becomes 6.
  auto put = [&](std::uint64_t value, std::uint8_t width) {
    if (width == 0) return;
    acc |= value << used;
    if (used + width >= 64) {
      store_le(entries_, acc, 8);
      const unsigned consumed = 64 - used;
      acc = consumed == 64 ? 0 : value >> consumed;
      used = used + width - 64;
    } else {
      used += width;
    }
  };
  for (std::size_t i = 1; i < block_.size(); ++i) {
    put(block_[i].postings_range.start - ref.postings_range.start, postings_bits);
    put(block_[i].positions_range.start - ref.positions_range.start, positions_bits);
    put(block_[i].doc_freq, doc_freq_bits);
  }
  // The closing entry gives `get` the end of the last term. It can omit the frequency because that
  // field comes last in an entry.
  put(last.postings_range.end - ref.postings_range.start, postings_bits);
  put(last.positions_range.end - ref.positions_range.start, positions_bits);
  // Rounding up to whole bytes starts each block on a byte boundary, as its byte offset requires;
  // 6 leftover bits take 1 byte.
  store_le(entries_, acc, (used + 7) / 8);
  block_.clear();
  return {};
}

// Call this last: after a short block is flushed, a further term would open a new block that `ord
// / kTermInfoBlockLen` does not lead to. Bytes are appended to `out`, which stays unchanged on
// failure.
IoStatus TermInfoStoreWriter::serialize(std::vector<std::uint8_t>& out) {
  if (error_) return io_fail(*error_);
  if (auto st = flush_block(); !st) return st;
  store_le(out, metas_.size(), 8);
  store_le(out, num_terms_, 8);
  out.insert(out.end(), metas_.begin(), metas_.end());
  out.insert(out.end(), entries_.begin(), entries_.end());
  return {};
}

}  // namespace quarrix
