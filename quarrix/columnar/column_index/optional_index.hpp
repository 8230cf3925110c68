#pragma once
// The set of documents that have a value, as a rank/select structure: blocks of 65536 documents,
// each stored sparse (sorted u16 offsets) or dense (1024 elements of a u64 bitmap and a u16 running
// count), whichever is smaller.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "quarrix/columnar/byte_sink.hpp"
#include "quarrix/ownedbytes/owned_bytes.hpp"
#include "quarrix/src/error/io_error.hpp"

namespace quarrix::columnar {

inline constexpr std::uint32_t kDocsPerBlock = 1u << 16;
inline constexpr std::uint32_t kDenseBlockThreshold = 5120;
inline constexpr std::uint32_t kDenseElements = 1024;
inline constexpr std::uint32_t kDenseElementLen = 10;
inline constexpr std::uint32_t kDenseBlockLen = kDenseElements * kDenseElementLen;

enum class BlockKind : std::uint8_t { Sparse, Dense };

struct BlockEntry {
  BlockKind kind = BlockKind::Sparse;
  std::uint16_t num_vals = 0;
  std::uint32_t rank = 0;
  std::uint32_t data_offset = 0;
};

class OptionalIndex;

// One ascending walk over ranks; the dense element search resumes where the last select stopped.
class SelectCursor {
 public:
  explicit SelectCursor(const OptionalIndex& index) : index_(&index) {}
  // The document of the given rank (below num_non_null).
  std::uint32_t select(std::uint32_t rank);

 private:
  void enter_block(std::uint32_t rank);
  const OptionalIndex* index_;
  bool positioned_ = false;
  std::uint32_t block_ = 0;
  std::uint32_t block_rank_ = 0;
  std::uint32_t next_block_rank_ = 0;
  std::uint32_t element_ = 0;
};

class OptionalIndex {
 public:
  static IoResult<OptionalIndex> open(OwnedBytes bytes);

  std::uint32_t num_docs() const { return num_docs_; }
  std::uint32_t num_non_null() const { return num_non_null_; }
  std::size_t num_blocks() const { return blocks_->size(); }
  const BlockEntry& block(std::size_t b) const { return (*blocks_)[b]; }

  bool contains(std::uint32_t doc) const { return rank_if_present(doc).has_value(); }
  std::optional<std::uint32_t> rank_if_present(std::uint32_t doc) const;
  // The number of present documents below `doc`.
  std::uint32_t rank(std::uint32_t doc) const;
  SelectCursor select_cursor() const { return SelectCursor(*this); }
  std::uint32_t select(std::uint32_t rank) const { return select_cursor().select(rank); }
  // The present documents with ranks in [rank_start, rank_end), in order.
  std::vector<std::uint32_t> docs(std::uint32_t rank_start, std::uint32_t rank_end) const;

 private:
  friend class SelectCursor;
  OptionalIndex(std::uint32_t num_docs, std::uint32_t num_non_null,
                std::shared_ptr<const std::vector<BlockEntry>> blocks, OwnedBytes data)
      : num_docs_(num_docs), num_non_null_(num_non_null), blocks_(std::move(blocks)), data_(std::move(data)) {}

  std::uint16_t sparse_offset(const BlockEntry& b, std::uint32_t i) const {
    const std::uint8_t* p = data_.data() + b.data_offset + 2 * i;
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
  }
  std::uint64_t dense_bitmap(const BlockEntry& b, std::uint32_t e) const;
  std::uint16_t dense_count(const BlockEntry& b, std::uint32_t e) const;
  // Index of the first sparse offset >= `offset`.
  std::uint32_t sparse_lower_bound(const BlockEntry& b, std::uint16_t offset) const;

  std::uint32_t num_docs_;
  std::uint32_t num_non_null_;
  std::shared_ptr<const std::vector<BlockEntry>> blocks_;
  OwnedBytes data_;
};

// Writes the optional-index bytes of strictly ascending documents below num_docs; returns the count.
IoResult<std::uint64_t> serialize_optional_index(const Iterable<std::uint32_t>& docs, std::uint32_t num_docs,
                                                 ByteSink& sink);

}  // namespace quarrix::columnar
