/*
 * Stores, checks and searches a set of document numbers, split into blocks by their upper 16 bits.
 * The bytes are a variable-length document count, the block contents, one 4-byte meta per
 * non-empty block and a 2-byte meta count, so open works from the end to find the metas and
 * rebuilds each block's rank and offset by summing. It checks the contents once, and the lookups
 * and SelectCursor then rely on them. The serializer must keep the same layout and the same dense
 * threshold.
 */
#include "quarrix/columnar/column_index/optional_index.hpp"

#include <cstring>
#include <stdexcept>

#include "quarrix/common/vint.hpp"

namespace quarrix::columnar {
namespace {

// At the threshold of 5120 values both forms take 10240 bytes, and below it sparse is smaller. The
// dense length is fixed, so num_vals is not consulted for it.
std::uint32_t block_len(const BlockEntry& b) {
  return b.kind == BlockKind::Dense ? kDenseBlockLen : 2u * b.num_vals;
}

IoError corrupt(const char* what) { return IoError::invalid_data(std::string("Corrupted optional index: ") + what); }

void put_u16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

// Sparse offsets must ascend; dense counts must be the running sums of the bitmaps and add up to
// the block's count. Lookups and selects rely on both.
bool block_is_consistent(const std::uint8_t* data, const BlockEntry& entry, std::uint32_t count) {
  if (entry.kind == BlockKind::Sparse) {
    for (std::uint32_t i = 1; i < count; ++i) {
      const unsigned prev = data[2 * i - 2] | (data[2 * i - 1] << 8);
      const unsigned cur = data[2 * i] | (data[2 * i + 1] << 8);
      if (cur <= prev) return false;
    }
    return true;
  }
  std::uint32_t running = 0;
  for (std::uint32_t e = 0; e < kDenseElements; ++e) {
    const std::uint8_t* p = data + e * kDenseElementLen;
    std::uint64_t bitmap;
    std::memcpy(&bitmap, p, 8);
    // The stored count covers the elements before this one, so element 0 must hold 0. Even in a
    // full block the last element holds 1023 * 64 = 65472, which fits 16 bits; the block total of
    // 65536 would not, and is compared in 32 bits after the loop.
    if ((p[8] | (p[9] << 8)) != static_cast<int>(running & 0xFFFF) || running > 0xFFFF) return false;
    running += static_cast<std::uint32_t>(__builtin_popcountll(bitmap));
  }
  return running == count;
}

}  // namespace

IoResult<OptionalIndex> OptionalIndex::open(OwnedBytes bytes) {
  std::span<const std::uint8_t> cursor = bytes.as_slice();
  auto num_docs = vint_read_u64(cursor);
  if (!num_docs) return io_fail(num_docs.error());
  if (*num_docs > UINT32_MAX) return io_fail(corrupt("document count exceeds u32"));
  if (cursor.size() < 2) return io_fail(IoError::unexpected_eof());
  const std::size_t header = bytes.len() - cursor.size();
  const std::uint8_t* end = bytes.data() + bytes.len();
  const std::uint32_t num_metas = static_cast<std::uint32_t>(end[-2] | (end[-1] << 8));
  // Also guarantees that metas_start is not before the end of the header, so the subtraction for
  // data_len can't wrap.
  if (std::uint64_t{num_metas} * 4 + 2 > cursor.size()) return io_fail(corrupt("block metas exceed the bytes"));
  const std::size_t metas_start = bytes.len() - 2 - 4 * std::size_t{num_metas};
  const std::size_t data_len = metas_start - header;

  const std::uint64_t min_blocks = (*num_docs + kDocsPerBlock - 1) / kDocsPerBlock;
  auto blocks = std::make_shared<std::vector<BlockEntry>>();
  blocks->reserve(min_blocks);
  std::uint64_t rank = 0;
  std::uint64_t offset = 0;
  for (std::uint32_t m = 0; m < num_metas; ++m) {
    std::uint32_t meta;
    std::memcpy(&meta, bytes.data() + metas_start + 4 * m, 4);
    const std::uint32_t block_id = meta & 0xFFFF;
    // The count is stored less one, so a full block of 65536 fits 16 bits and a listed block has
    // at least one document.
    const std::uint32_t count = (meta >> 16) + 1;
    if (block_id < blocks->size()) return io_fail(corrupt("block ids out of order"));
    // Blocks without documents have no meta. They get empty entries here so that doc >> 16 indexes
    // the vector directly, and they carry the running rank so that rank() inside a gap returns the
    // number of documents before it.
    while (blocks->size() < block_id)
      blocks->push_back(BlockEntry{BlockKind::Sparse, 0, static_cast<std::uint32_t>(rank), static_cast<std::uint32_t>(offset)});
    // The kind is not stored but follows from the count. Dense entries leave num_vals at 0, as
    // their lookups use the counts beside the bitmaps.
    BlockEntry entry{count >= kDenseBlockThreshold ? BlockKind::Dense : BlockKind::Sparse,
                     static_cast<std::uint16_t>(count >= kDenseBlockThreshold ? 0 : count),
                     static_cast<std::uint32_t>(rank), static_cast<std::uint32_t>(offset)};
    blocks->push_back(entry);
    rank += count;
    // Must come before the consistency check, which reads the block's full length.
    if (offset + block_len(entry) > data_len) return io_fail(corrupt("block data shorter than its blocks"));
    if (!block_is_consistent(bytes.data() + header + offset, entry, count))
      return io_fail(corrupt("block contents do not match its count"));
    offset += block_len(entry);
  }
  if (offset != data_len) return io_fail(corrupt("block data length does not match its blocks"));
  // Since the document count fits u32, passing this test also means that the ranks narrowed to u32
  // above lost nothing.
  if (rank > *num_docs) return io_fail(corrupt("more present documents than documents"));
  while (blocks->size() < min_blocks)
    blocks->push_back(BlockEntry{BlockKind::Sparse, 0, static_cast<std::uint32_t>(rank), static_cast<std::uint32_t>(offset)});
  return OptionalIndex(static_cast<std::uint32_t>(*num_docs), static_cast<std::uint32_t>(rank), std::move(blocks),
                       bytes.slice(header, metas_start));
}

std::uint64_t OptionalIndex::dense_bitmap(const BlockEntry& b, std::uint32_t e) const {
  std::uint64_t v;
  std::memcpy(&v, data_.data() + b.data_offset + kDenseElementLen * e, 8);
  return v;
}

std::uint16_t OptionalIndex::dense_count(const BlockEntry& b, std::uint32_t e) const {
  const std::uint8_t* p = data_.data() + b.data_offset + kDenseElementLen * e + 8;
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

std::uint32_t OptionalIndex::sparse_lower_bound(const BlockEntry& b, std::uint16_t offset) const {
  // Ends at num_vals when all offsets are smaller, and at 0 for an empty block, so callers must
  // test the result before reading that offset.
  std::uint32_t lo = 0, hi = b.num_vals;
  while (lo < hi) {
    const std::uint32_t mid = (lo + hi) / 2;
    if (sparse_offset(b, mid) < offset) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

std::optional<std::uint32_t> OptionalIndex::rank_if_present(std::uint32_t doc) const {
  const std::uint32_t block_id = doc >> 16;
  if (block_id >= blocks_->size()) return std::nullopt;
  const BlockEntry& b = (*blocks_)[block_id];
  const std::uint16_t offset = static_cast<std::uint16_t>(doc & 0xFFFF);
  if (b.kind == BlockKind::Dense) {
    const std::uint32_t e = offset / 64;
    const std::uint64_t bitmap = dense_bitmap(b, e);
    const std::uint32_t bit = offset & 63;
    if (((bitmap >> bit) & 1) == 0) return std::nullopt;
    // Adds the documents before the block, before the element and below the bit. For offset 130
    // the element is 2 and the bit is 2; with block rank 100, element count 5 and bitmap 0b111,
    // the rank is 100 + 5 + 2 = 107.
    return b.rank + dense_count(b, e) + static_cast<std::uint32_t>(__builtin_popcountll(bitmap & ((1ULL << bit) - 1)));
  }
  const std::uint32_t i = sparse_lower_bound(b, offset);
  if (i < b.num_vals && sparse_offset(b, i) == offset) return b.rank + i;
  return std::nullopt;
}

std::uint32_t OptionalIndex::rank(std::uint32_t doc) const {
  // An end bound at or past the document count yields the full total, so callers can pass
  // open-ended ranges.
  if (doc >= num_docs_) return num_non_null_;
  const std::uint32_t block_id = doc >> 16;
  if (block_id >= blocks_->size()) return num_non_null_;
  const BlockEntry& b = (*blocks_)[block_id];
  const std::uint16_t offset = static_cast<std::uint16_t>(doc & 0xFFFF);
  if (b.kind == BlockKind::Dense) {
    const std::uint32_t e = offset / 64;
    const std::uint64_t below = dense_bitmap(b, e) & ((1ULL << (offset & 63)) - 1);
    return b.rank + dense_count(b, e) + static_cast<std::uint32_t>(__builtin_popcountll(below));
  }
  return b.rank + sparse_lower_bound(b, offset);
}

std::vector<std::uint32_t> OptionalIndex::docs(std::uint32_t rank_start, std::uint32_t rank_end) const {
  std::vector<std::uint32_t> out;
  rank_end = std::min(rank_end, num_non_null_);
  SelectCursor cursor(*this);
  for (std::uint32_t r = rank_start; r < rank_end; ++r) out.push_back(cursor.select(r));
  return out;
}

void SelectCursor::enter_block(std::uint32_t rank) {
  const auto& blocks = *index_->blocks_;
  // A rank further on continues from the current block, while an earlier one restarts at block 0.
  // An empty block shares its rank with the block after it, and the <= test moves past it: with
  // block ranks 0, 3, 3, rank 3 lands in block 2.
  std::uint32_t b = positioned_ && rank >= block_rank_ ? block_ : 0;
  while (b + 1 < blocks.size() && blocks[b + 1].rank <= rank) ++b;
  block_ = b;
  block_rank_ = blocks[b].rank;
  next_block_rank_ = b + 1 < blocks.size() ? blocks[b + 1].rank : UINT32_MAX;
  element_ = 0;
  positioned_ = true;
}

std::uint32_t SelectCursor::select(std::uint32_t rank) {
  if (rank >= index_->num_non_null_) throw std::out_of_range("select past the present documents");
  if (!positioned_ || rank < block_rank_ || rank >= next_block_rank_) enter_block(rank);
  const BlockEntry& b = (*index_->blocks_)[block_];
  const std::uint32_t first_doc = block_ << 16;
  const std::uint32_t k = rank - block_rank_;
  if (b.kind == BlockKind::Sparse) {
    if (k >= b.num_vals) throw std::out_of_range("select past the block's documents");
    return first_doc + index_->sparse_offset(b, k);
  }
  // A smaller rank within the same block would lie behind the remembered element, so the search
  // starts over.
  if (index_->dense_count(b, element_) > k) element_ = 0;
  while (element_ + 1 < kDenseElements && index_->dense_count(b, element_ + 1) <= k) ++element_;
  std::uint64_t bitmap = index_->dense_bitmap(b, element_);
  // Each step clears the lowest set bit. With k = 7 and an element count of 5, two bits go:
  // 0b10110 becomes 0b10000, and the document is at bit 4 of the element.
  for (std::uint32_t skip = k - index_->dense_count(b, element_); skip > 0 && bitmap != 0; --skip) bitmap &= bitmap - 1;
  // Tested before the return because __builtin_ctzll is undefined for zero.
  if (bitmap == 0) throw std::out_of_range("dense block counts do not match its bitmaps");
  return first_doc + element_ * 64 + static_cast<std::uint32_t>(__builtin_ctzll(bitmap));
}

IoResult<std::uint64_t> serialize_optional_index(const Iterable<std::uint32_t>& docs, std::uint32_t num_docs,
                                                 ByteSink& sink) {
  ByteCounter counter(sink);
  std::vector<std::uint8_t> buf;
  vint_write_u64(num_docs, buf);
  std::vector<std::uint32_t> metas;
  std::vector<std::uint16_t> offsets;
  std::optional<std::uint32_t> current_block;
  std::optional<std::uint32_t> last_doc;
  IoStatus status;

  auto write_block = [&] {
    if (offsets.empty()) throw std::logic_error("assertion failed: self.num_non_null_rows > 0");
    if (offsets.size() >= kDenseBlockThreshold) {
      std::uint64_t bitmap = 0;
      std::uint32_t element = 0;
      std::uint16_t count = 0;
      auto put_element = [&](std::uint64_t bits) {
        const std::size_t at = buf.size();
        buf.resize(at + 8);
        std::memcpy(buf.data() + at, &bits, 8);
        put_u16(buf, count);
      };
      for (std::uint16_t off : offsets) {
        const std::uint32_t e = off / 64;
        // Writes the finished element and then empty ones up to the offset's own. Going from
        // offset 3 to offset 200, element 0 is written with count 0, and elements 1 and 2 with
        // empty bitmaps and count 1.
        while (element < e) {
          put_element(bitmap);
          count = static_cast<std::uint16_t>(count + __builtin_popcountll(bitmap));
          bitmap = 0;
          ++element;
        }
        bitmap |= 1ULL << (off & 63);
      }
      put_element(bitmap);
      // The padding elements below need the total as their count. In a full block this wraps to 0,
      // but then the last element is already written and no padding follows.
      count = static_cast<std::uint16_t>(count + __builtin_popcountll(bitmap));
      for (++element; element < kDenseElements; ++element) put_element(0);
    } else {
      for (std::uint16_t off : offsets) put_u16(buf, off);
    }
    // Three documents in block 2 give 0x00020002: the count less one above, the block number
    // below.
    metas.push_back(((static_cast<std::uint32_t>(offsets.size()) - 1) << 16) | *current_block);
    offsets.clear();
    // After a failed write the walk goes on without writing, and the first error is kept and
    // returned once the walk ends. The first block's write also carries the document count already
    // in buf.
    if (status) status = counter.write_all(buf);
    buf.clear();
  };

  docs.for_each([&](std::uint32_t doc) {
    if ((last_doc && doc <= *last_doc) || doc >= num_docs)
      throw std::logic_error("documents of an optional index must ascend strictly below the document count");
    last_doc = doc;
    const std::uint32_t block = doc >> 16;
    if (current_block && block != *current_block) write_block();
    current_block = block;
    offsets.push_back(static_cast<std::uint16_t>(doc & 0xFFFF));
  });
  if (!offsets.empty()) write_block();
  if (!status) return io_fail(status.error());
  for (std::uint32_t meta : metas) {
    for (int i = 0; i < 4; ++i) buf.push_back(static_cast<std::uint8_t>(meta >> (8 * i)));
  }
  put_u16(buf, static_cast<std::uint16_t>(metas.size()));
  if (auto s = counter.write_all(buf); !s) return io_fail(s.error());
  return counter.written();
}

}  // namespace quarrix::columnar
