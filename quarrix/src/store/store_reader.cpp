/*
 * Opens a document store from its end, footer first and then skip index, and cuts single documents
 * out of its blocks. A lookup goes from document id to checkpoint, from checkpoint to decompressed
 * block, and from there through the block's offset table to the bytes. Lookups and the full walk
 * share the same block reading, cache and counters. Offsets read from the file are checked before
 * they are used to slice.
 */
#include "quarrix/src/store/store_reader.hpp"

#include <string>

#include "quarrix/src/store/lz4_block.hpp"
#include "quarrix/src/store/store_footer.hpp"

namespace quarrix {
namespace {

// The caller must ensure that pos + 4 lies within b. The casts come before the shifts because a
// byte of 0x80 or more, promoted to int, would not fit when shifted by 24.
std::uint32_t u32_at(const OwnedBytes& b, std::size_t pos) {
  return static_cast<std::uint32_t>(b[pos]) | (static_cast<std::uint32_t>(b[pos + 1]) << 8) |
         (static_cast<std::uint32_t>(b[pos + 2]) << 16) | (static_cast<std::uint32_t>(b[pos + 3]) << 24);
}

}  // namespace

IoResult<StoreReader> StoreReader::open(const FileSlice& store_file, std::size_t cache_num_blocks) {
  const std::size_t len = store_file.len();
  if (len < DocStoreFooter::kSize) {
    return io_fail(IoError(IoErrorKind::UnexpectedEof,
                           "File corrupted. The file is smaller than Footer::SIZE_IN_BYTES (len=" +
                               std::to_string(len) + ")."));
  }
  auto footer_bytes = store_file.read_bytes_slice(len - DocStoreFooter::kSize, len);
  if (!footer_bytes) return io_fail(footer_bytes.error());
  std::array<std::uint8_t, DocStoreFooter::kSize> raw{};
  std::copy(footer_bytes->as_slice().begin(), footer_bytes->as_slice().end(), raw.begin());
  auto footer = DocStoreFooter::parse(raw);
  if (!footer) return io_fail(footer.error());
  const std::size_t body_len = len - DocStoreFooter::kSize;
  // Checked before slicing: the skip index occupies the bytes from this offset up to the footer.
  if (footer->offset > body_len) {
    return io_fail(IoError::invalid_data("doc store offset " + std::to_string(footer->offset) +
                                         " lies beyond the store's data (" + std::to_string(body_len) + " bytes)"));
  }
  auto skip_bytes = store_file.read_bytes_slice(footer->offset, body_len);
  if (!skip_bytes) return io_fail(skip_bytes.error());
  auto skip_index = SkipIndex::open(*skip_bytes);
  if (!skip_index) return io_fail(skip_index.error());
  StoreReader reader;
  reader.block_data_ = store_file.slice(0, footer->offset);
  reader.skip_index_ = std::move(*skip_index);
  reader.skip_index_len_ = skip_bytes->len();
  reader.compressor_ = footer->compressor;
  reader.version_ = footer->version;
  // Held by shared pointer, so copies of the reader use one cache and one set of counters. A null
  // cache_ means that caching is off.
  if (cache_num_blocks > 0) reader.cache_ = std::make_shared<SharedCache>(cache_num_blocks);
  reader.counters_ = std::make_shared<Counters>();
  return reader;
}

IoResult<OwnedBytes> StoreReader::decompress(const OwnedBytes& stored) const {
  // Id 0 marks blocks stored as they are; they carry no length prefix to strip.
  if (compressor_ == 0) return stored;
  return lz4_decompress_block(stored.as_slice());
}

IoResult<OwnedBytes> StoreReader::read_block(const Checkpoint& checkpoint) const {
  if (cache_) {
    // The lock covers only the lookup, not the read and decompression below. Two threads missing
    // the same block may therefore both decompress it, and each puts its result.
    std::lock_guard guard(cache_->lock);
    if (auto hit = cache_->cache.get(checkpoint.byte_start)) {
      counters_->hits.fetch_add(1, std::memory_order_relaxed);
      return *hit;
    }
  }
  // Also counts reads made without a cache and reads that fail further down.
  counters_->misses.fetch_add(1, std::memory_order_relaxed);
  if (checkpoint.byte_start > checkpoint.byte_end || checkpoint.byte_end > block_data_.len()) {
    return io_fail(IoError::invalid_data("doc store checkpoint lies outside the block data"));
  }
  auto stored = block_data_.read_bytes_slice(checkpoint.byte_start, checkpoint.byte_end);
  if (!stored) return io_fail(stored.error());
  auto block = decompress(*stored);
  if (!block) return block;
  if (cache_) {
    std::lock_guard guard(cache_->lock);
    cache_->cache.put(checkpoint.byte_start, *block);
  }
  return block;
}

// A block is the documents, then n u32 offsets, then n itself. For documents of 3 and 5 bytes the
// block has 20 bytes and the table starts at 20 - 4 - 8 = 8; position 1 then runs from offset 3 to
// 8.
Result<OwnedBytes> document_in_block(const OwnedBytes& block, std::uint32_t position) {
  if (block.len() < 4) return fail(QuarrixError(IoError::unexpected_eof()));
  const std::uint32_t n = u32_at(block, block.len() - 4);
  if (position > n) return fail(QuarrixError::internal_error("Attempted to read doc from wrong block"));
  // Computed in 64 bits: a damaged count of 0x40000000 would wrap to 0 in 32 bits and pass the
  // check below.
  const std::uint64_t table_len = 4ULL * n;
  if (table_len > block.len() - 4) return fail(QuarrixError(IoError::unexpected_eof()));
  const std::size_t table_start = block.len() - 4 - table_len;
  // The table holds n entries; entry n lies past it.
  if (position == n) return fail(QuarrixError(IoError::unexpected_eof()));
  const std::size_t start = u32_at(block, table_start + 4ULL * position);
  // The last document has no following offset and ends where the table begins.
  const std::size_t end = position + 1 < n ? u32_at(block, table_start + 4ULL * (position + 1)) : table_start;
  if (start > end || end > table_start) {
    return fail(QuarrixError(IoError::invalid_data("doc store block offsets out of order, data corruption")));
  }
  return block.slice(start, end);
}

// Offsets in a block are relative to its first document, hence the subtraction of doc_start.
Result<OwnedBytes> StoreReader::get_document_bytes(std::uint32_t doc) const {
  auto checkpoint = seek(doc);
  if (!checkpoint) return fail(QuarrixError::invalid_argument("Failed to lookup Doc #" + std::to_string(doc) + "."));
  auto block = read_block(*checkpoint);
  if (!block) return fail(QuarrixError(block.error()));
  return document_in_block(*block, doc - checkpoint->doc_start);
}

void StoreReader::for_each_document(const std::function<bool(std::uint32_t)>& alive,
                                    const std::function<void(std::uint32_t, IoResult<OwnedBytes>)>& visit) const {
  std::uint32_t next_doc = 0;
  for (const Checkpoint& c : block_checkpoints()) {
    // The checkpoints come from index bytes: their ranges must follow one another, and a block must
    // hold as many documents as its checkpoint names, before a loop runs over them.
    if (c.doc_start != next_doc || c.doc_end < c.doc_start) {
      visit(c.doc_start, io_fail(IoError::invalid_data("doc store checkpoints out of order, data corruption")));
      return;
    }
    // Ends are exclusive, so the next checkpoint must start exactly here.
    next_doc = c.doc_end;
    auto block = read_block(c);
    if (!block) {
      // Keeps the kind of the original error and replaces its text.
      visit(c.doc_start, io_fail(IoError(block.error().kind(), "error when reading block in doc store")));
      return;
    }
    // A block too short for a count is taken as holding none, which matches only a checkpoint with
    // an empty range.
    const std::uint32_t held = block->len() < 4 ? 0 : u32_at(*block, block->len() - 4);
    if (held != c.doc_end - c.doc_start) {
      visit(c.doc_start, io_fail(IoError::invalid_data("doc store block holds " + std::to_string(held) +
                                                       " documents where its checkpoint names " +
                                                       std::to_string(c.doc_end - c.doc_start))));
      return;
    }
    for (std::uint32_t doc = c.doc_start; doc < c.doc_end; ++doc) {
      // Tested per document, so a block is read even when none of its documents is accepted.
      if (alive && !alive(doc)) continue;
      auto bytes = document_in_block(*block, doc - c.doc_start);
      if (bytes) {
        visit(doc, std::move(*bytes));
        continue;
      }
      // The visitor takes an IoError: one wrapped in the failure is passed on as it is, anything
      // else becomes invalid data with the same text.
      if (const SharedIoError* io = bytes.error().io_error()) {
        visit(doc, io_fail(**io));
      } else {
        visit(doc, io_fail(IoError::invalid_data(bytes.error().text())));
      }
      return;
    }
  }
}

// The counters are loaded separately, so under concurrent reads the figures need not belong to one
// moment.
CacheStats StoreReader::cache_stats() const {
  CacheStats stats;
  stats.hits = counters_->hits.load();
  stats.misses = counters_->misses.load();
  if (cache_) {
    std::lock_guard guard(cache_->lock);
    stats.num_entries = cache_->cache.len();
  }
  return stats;
}

}  // namespace quarrix
