#pragma once
// The term-info store: the TermInfo of every term ordinal, in blocks of 256 ordinals. Each block keeps
// its first term in full (39 bytes of metadata) and the others as bit-packed differences from it, so
// an ordinal resolves in constant time with a handful of reads.

#include <cstdint>
#include <optional>
#include <vector>

#include "quarrix/common/file_slice.hpp"
#include "quarrix/ownedbytes/owned_bytes.hpp"
#include "quarrix/src/error/io_error.hpp"
#include "quarrix/src/termdict/term_info.hpp"

namespace quarrix {

inline constexpr std::uint64_t kTermInfoBlockLen = 256;
inline constexpr std::size_t kTermInfoBlockMetaLen = 39;

class TermInfoStore {
 public:
  TermInfoStore() = default;
  // The store's bytes: u64 metadata length, u64 term count, block metadata, entries.
  static IoResult<TermInfoStore> open(const FileSlice& slice);

  std::uint64_t num_terms() const { return num_terms_; }
  // Damaged bytes give an invalid-data error; an ordinal at or past the term count is refused too.
  IoResult<TermInfo> get(std::uint64_t ord) const;

 private:
  OwnedBytes block_meta_;
  OwnedBytes entries_;
  std::uint64_t num_terms_ = 0;
};

// Collects TermInfos in ordinal order and writes the store's bytes. Consecutive terms must be laid out
// without gaps (the end of one range is the start of the next); a block whose differences need more
// than 56 bits is refused.
class TermInfoStoreWriter {
 public:
  void write_term_info(const TermInfo& info);
  IoStatus serialize(std::vector<std::uint8_t>& out);
  std::uint64_t num_terms() const { return num_terms_; }

 private:
  IoStatus flush_block();

  std::vector<TermInfo> block_;
  std::vector<std::uint8_t> metas_;
  std::vector<std::uint8_t> entries_;
  std::uint64_t num_terms_ = 0;
  std::optional<IoError> error_;  // the first refused block
};

}  // namespace quarrix
