#pragma once
// DocSet: a cursor over the ascending document ids of one segment. Every operation but `advance`,
// `doc` and `size_hint` has a default written in terms of those; concrete kinds override what they
// can do faster. A cursor starts on its first document and, once exhausted, stays on TERMINATED_DOC.

#include <cstddef>
#include <cstdint>
#include <span>

#include "quarrix/common/doc_id.hpp"

namespace quarrix {

class AliveSet;

using Score = float;

// The size of the buffer that `fill_buffer` fills and the no-score loop hands to its callback.
inline constexpr std::size_t DOC_BUFFER_LEN = 64;
using DocBuffer = std::span<DocId, DOC_BUFFER_LEN>;

// The answer of `seek_exact`: Found with the target, or NotFound with a lower bound for the next match.
struct SeekOutcome {
  enum class Tag : std::uint8_t { Found = 0, NotFound = 1 };
  Tag tag;
  DocId doc;

  static constexpr SeekOutcome found(DocId doc) { return {Tag::Found, doc}; }
  static constexpr SeekOutcome not_found(DocId bound) { return {Tag::NotFound, bound}; }
  constexpr bool is_found() const { return tag == Tag::Found; }
  friend constexpr bool operator==(const SeekOutcome&, const SeekOutcome&) = default;
};

// The largest valid document id; anything above it is TERMINATED_DOC or beyond.
inline constexpr DocId MAX_VALID_DOC = TERMINATED_DOC - 1;

class DocSet {
 public:
  virtual ~DocSet() = default;

  // Moves to the next document and returns it, or TERMINATED_DOC.
  virtual DocId advance() = 0;
  // The first document at or after `target` (not below the current one); no move when already there.
  virtual DocId seek(DocId target);
  // Whether `target` is in the set; moves at most to the first document at or after it. Targets must
  // not decrease between calls.
  virtual SeekOutcome seek_exact(DocId target);
  // Writes the current and following documents (at most 64) and leaves the cursor on the first one
  // not written; returns how many were written.
  virtual std::size_t fill_buffer(DocBuffer buffer);
  virtual DocId doc() const = 0;
  // An estimate of the number of documents.
  virtual std::uint32_t size_hint() const = 0;
  // An estimate of the work of walking the set.
  virtual std::uint64_t cost() const { return size_hint(); }
  // The remaining documents (the current one included) alive in `alive`; exhausts the cursor.
  virtual std::uint32_t count(const AliveSet& alive);
  // The remaining documents, deletions ignored; exhausts the cursor.
  virtual std::uint32_t count_including_deleted();

 protected:
  DocSet() = default;
  DocSet(const DocSet&) = default;
  DocSet(DocSet&&) = default;
  DocSet& operator=(const DocSet&) = default;
  DocSet& operator=(DocSet&&) = default;
};

// The default loops of DocSet, callable directly by kinds that override an operation for some cases
// and fall back to the plain walk for others.
DocId default_seek(DocSet& set, DocId target);
SeekOutcome default_seek_exact(DocSet& set, DocId target);
std::size_t default_fill_buffer(DocSet& set, DocBuffer buffer);

}  // namespace quarrix
