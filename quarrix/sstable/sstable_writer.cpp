/*
 * Turns a sorted run of keys into a block table on a byte sink. Each key is delta-coded against
 * the one before it into a pending block; a block that is large enough is compressed if that helps
 * and written, and its last key and byte range go into an in-memory index. Offsets come from the
 * counting writer between table and sink. Inserts are followed by one finish, which writes index
 * and footer; a version 2 index is built by the same block code.
 */
#include "quarrix/sstable/sstable_writer.hpp"

#include <zstd.h>

#include <algorithm>
#include <stdexcept>
#include <string>

#include "quarrix/sstable/sstable_index_v3.hpp"

namespace quarrix::sstable {

// Gathers small writes into one buffer and passes them on in order. written_ also counts bytes
// still buffered, so written_bytes() is a position in the table, not in the sink.
IoStatus CountingWriter::write_all(std::span<const std::uint8_t> bytes) {
  written_ += bytes.size();
  if (buffer_.size() + bytes.size() <= kBufferSize) {
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
    return {};
  }
  if (!buffer_.empty()) {
    auto status = sink_->write_all(buffer_);
    buffer_.clear();
    if (!status) return status;
  }
  // The buffer is empty here, so a large chunk can go straight to the sink without overtaking
  // earlier bytes.
  if (bytes.size() >= kBufferSize) return sink_->write_all(bytes);
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  return {};
}

IoStatus CountingWriter::flush() {
  if (!buffer_.empty()) {
    auto status = sink_->write_all(buffer_);
    buffer_.clear();
    if (!status) return status;
  }
  return sink_->flush();
}

struct ZstdCompressor {
  ZSTD_CCtx* ctx;
  ZstdCompressor() : ctx(ZSTD_createCCtx()) {
    if (ctx == nullptr) throw std::runtime_error("zstd returned null pointer when creating new context");
  }
  ~ZstdCompressor() { ZSTD_freeCCtx(ctx); }
};

namespace {

std::string byte_list(std::span<const std::uint8_t> bytes) {
  std::string text = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) text += ", ";
    text += std::to_string(bytes[i]);
  }
  return text + "]";
}

std::size_t common_prefix(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  const std::size_t n = std::min(a.size(), b.size());
  std::size_t i = 0;
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

bool less(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
}

}  // namespace

// Past the first differing byte, left can grow and stay below right, so the first later byte that
// is not 0xFF is raised by one and the rest dropped: abcxyz before abd differs at index 2, x
// becomes y, and abcy remains. A left that is a prefix of right, or has only 0xFF after the
// difference, stays whole.
void shorten_block_key(std::vector<std::uint8_t>& left, std::span<const std::uint8_t> right) {
  if (!less(left, right)) throw std::logic_error("assertion failed: &left[..] < right");
  const std::size_t i = common_prefix(left, right);
  if (i == left.size()) return;
  for (std::size_t pos = i + 1; pos < left.size(); ++pos) {
    if (left[pos] != 0xFF) {
      ++left[pos];
      left.resize(pos + 1);
      return;
    }
  }
}

BlockTableCore::BlockTableCore(CountingWriter& out, ValueKind kind) : out_(&out), values_(kind) {
  previous_key_.reserve(50);
  block_.reserve(8000);
}

// Defined here because unique_ptr needs the complete ZstdCompressor to delete it.
BlockTableCore::~BlockTableCore() = default;

IoStatus BlockTableCore::insert(std::span<const std::uint8_t> key, const ValueRange* range,
                                const BlockLocation* location) {
  if ((values_.kind() == ValueKind::Range) != (range != nullptr) ||
      (values_.kind() == ValueKind::BlockAddr) != (location != nullptr)) {
    throw std::logic_error("value does not match the kind of the table");
  }
  // The first key of a new block is what lets the previous block's index key be shortened. This
  // call also checks the order across the block boundary, where previous_key_ is empty.
  if (num_terms_ == first_ordinal_ && !index_.empty()) shorten_block_key(index_.back().last_key, key);
  if (!previous_key_.empty() && !less(previous_key_, key)) {
    throw std::logic_error("Keys should be increasing. (" + byte_list(previous_key_) + " > " + byte_list(key) + ")");
  }
  // At a block start previous_key_ is empty, so keep is 0 and the block can be decoded without the
  // one before it.
  const std::size_t keep = common_prefix(previous_key_, key);
  write_key_entry(keep, key.subspan(keep), block_);
  previous_key_.assign(key.begin(), key.end());
  if (range != nullptr) values_.write_range(*range);
  if (location != nullptr) values_.write_block_addr(*location);
  ++num_terms_;
  if (block_.size() > kBlockKeysTarget) {
    // Taken before the flush, so that start and the count after it enclose the whole record,
    // length prefix included.
    const std::uint64_t start = out_->written_bytes();
    if (auto status = flush_block(); !status) return status;
    index_.push_back(BlockIndexEntry{previous_key_, BlockLocation{start, out_->written_bytes(), first_ordinal_}});
    first_ordinal_ = num_terms_;
    previous_key_.clear();
  }
  return {};
}

IoStatus BlockTableCore::finish_blocks() {
  if (block_.empty()) return {};
  const std::uint64_t start = out_->written_bytes();
  if (auto status = flush_block(); !status) return status;
  index_.push_back(BlockIndexEntry{previous_key_, BlockLocation{start, out_->written_bytes(), first_ordinal_}});
  first_ordinal_ = num_terms_;
  previous_key_.clear();
  return {};
}

IoStatus BlockTableCore::flush_block() {
  content_.clear();
  values_.serialize_block(content_);
  content_.insert(content_.end(), block_.begin(), block_.end());
  block_.clear();
  // Checked before output, so a refused block writes nothing; its keys are already gone from
  // block_.
  if (content_.size() > kMaxBlockContent) {
    return io_fail(IoError(IoErrorKind::InvalidInput, "a key too large for a table block (" +
                                                          std::to_string(content_.size()) + " bytes)"));
  }
  if (content_.size() > kCompressAbove) {
    if (!zstd_) zstd_ = std::make_unique<ZstdCompressor>();
    std::vector<std::uint8_t> compressed(ZSTD_compressBound(content_.size()));
    const std::size_t n =
        ZSTD_compressCCtx(zstd_->ctx, compressed.data(), compressed.size(), content_.data(), content_.size(), kZstdLevel);
    if (ZSTD_isError(n)) return io_fail(IoError::other(ZSTD_getErrorName(n)));
    if (n < content_.size()) {
      if (auto s = out_->write_le<std::uint32_t>(static_cast<std::uint32_t>(n + 1)); !s) return s;
      const std::uint8_t flag = 1;
      if (auto s = out_->write_all({&flag, 1}); !s) return s;
      return out_->write_all({compressed.data(), n});
    }
  }
  // The length counts the flag byte too: 7 content bytes give 8. A real block thus never has
  // length 0, which finish() uses as the end marker.
  if (auto s = out_->write_le<std::uint32_t>(static_cast<std::uint32_t>(content_.size() + 1)); !s) return s;
  const std::uint8_t flag = 0;
  if (auto s = out_->write_all({&flag, 1}); !s) return s;
  return out_->write_all(content_);
}

SSTableWriter::SSTableWriter(SSTableSink& sink, ValueKind kind, std::uint32_t version)
    : out_(sink), kind_(kind), version_(version), core_(out_, kind) {
  if (version != 2 && version != 3) throw std::logic_error("sstable version must be 2 or 3");
  if (kind == ValueKind::BlockAddr) throw std::logic_error("block addresses are only values of list indexes");
}

SSTableWriter::~SSTableWriter() = default;

IoStatus SSTableWriter::insert(std::span<const std::uint8_t> key) { return core_.insert(key); }

IoStatus SSTableWriter::insert(std::span<const std::uint8_t> key, ValueRange range) {
  return core_.insert(key, &range);
}

IoStatus SSTableWriter::finish() {
  if (auto s = core_.finish_blocks(); !s) return s;
  if (auto s = out_.write_le<std::uint32_t>(0); !s) return s;
  // Taken after the marker, so an empty table has its index at offset 4.
  const std::uint64_t index_offset = out_.written_bytes();
  if (version_ == 3) {
    auto fst_len = write_index_v3(core_.index(), out_);
    if (!fst_len) return tl::unexpected(fst_len.error());
    if (auto s = out_.write_le<std::uint64_t>(*fst_len); !s) return s;
  } else {
    // The list index: the blocks' last keys with their locations, as blocks of their own.
    BlockTableCore index(out_, ValueKind::BlockAddr);
    // Shortened keys still rise strictly, since each stays below the first key of the next block.
    for (const BlockIndexEntry& entry : core_.index()) {
      if (auto s = index.insert(entry.last_key, nullptr, &entry.location); !s) return s;
    }
    if (auto s = index.finish_blocks(); !s) return s;
  }
  if (auto s = out_.write_le<std::uint64_t>(index_offset); !s) return s;
  if (auto s = out_.write_le<std::uint64_t>(core_.num_terms()); !s) return s;
  if (auto s = out_.write_le<std::uint32_t>(version_); !s) return s;
  return out_.flush();
}

}  // namespace quarrix::sstable
