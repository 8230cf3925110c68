#pragma once
// A cursor over the set bits of a BitSet, in ascending order, that only moves forward.

#include <cstdint>
#include <span>

#include "quarrix/common/bit_set.hpp"
#include "quarrix/common/doc_id.hpp"

namespace quarrix {

class BitSetDocSet {
 public:
  // Positioned on the first set bit (TERMINATED_DOC when there is none).
  explicit BitSetDocSet(BitSet bits);

  DocId advance();
  // The first document >= target; never moves backwards.
  DocId seek(DocId target);
  // Whether the document reached by seeking `target` is `target`.
  bool seek_exact(DocId target);
  // Writes up to `buffer.size()` (normally 64) documents, advancing past each; returns the count.
  std::size_t fill_buffer(std::span<DocId> buffer);
  DocId doc() const { return doc_; }
  // The number of set bits when the doc set was made.
  std::uint32_t size_hint() const { return static_cast<std::uint32_t>(bits_.len()); }
  std::uint64_t cost() const { return bits_.len(); }
  // Consumes the rest and counts the documents alive in `alive`.
  std::uint32_t count(const ReadOnlyBitSet& alive);
  // Consumes the rest and counts every document, the current one included.
  std::uint32_t count_including_deleted();

 private:
  // Moves to the first non-empty word after the cursor word and takes its lowest bit.
  DocId take_from_next_words();
  DocId take_lowest();

  BitSet bits_;
  std::uint32_t cursor_word_index_ = 0;
  std::uint64_t cursor_word_ = 0;
  DocId doc_ = TERMINATED_DOC;
};

}  // namespace quarrix
