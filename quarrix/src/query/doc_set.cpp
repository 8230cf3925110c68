/*
 * Supplies the plain cursor loops behind DocSet's defaults. They call the virtual operations, so a
 * kind that overrides seek also speeds up its default seek_exact.
 */
#include "quarrix/src/query/doc_set.hpp"

#include "quarrix/src/index/alive_set.hpp"

namespace quarrix {

DocId default_seek(DocSet& set, DocId target) {
  DocId d = set.doc();
  while (d < target) d = set.advance();
  return d;
}

SeekOutcome default_seek_exact(DocSet& set, DocId target) {
  // Without this guard, an exhausted cursor would equal a target of TERMINATED_DOC and be reported
  // as found.
  if (target > MAX_VALID_DOC) return SeekOutcome::not_found(target);
  DocId d = set.doc();
  if (d < target) d = set.seek(target);
  return d == target ? SeekOutcome::found(target) : SeekOutcome::not_found(d);
}

std::size_t default_fill_buffer(DocSet& set, DocBuffer buffer) {
  if (set.doc() == TERMINATED_DOC) return 0;
  std::size_t n = 0;
  DocId d = set.doc();
  for (;;) {
    // Tested before writing, so the cursor rests on the first unwritten document: 70 documents
    // come out as 64, then 6, then 0.
    if (n == DOC_BUFFER_LEN) return DOC_BUFFER_LEN;
    buffer[n++] = d;
    d = set.advance();
    if (d == TERMINATED_DOC) return n;
  }
}

DocId DocSet::seek(DocId target) { return default_seek(*this, target); }

SeekOutcome DocSet::seek_exact(DocId target) { return default_seek_exact(*this, target); }

std::size_t DocSet::fill_buffer(DocBuffer buffer) { return default_fill_buffer(*this, buffer); }

std::uint32_t DocSet::count(const AliveSet& alive) {
  std::uint32_t c = 0;
  for (DocId d = doc(); d != TERMINATED_DOC; d = advance()) {
    if (alive.is_alive(d)) ++c;
  }
  return c;
}

std::uint32_t DocSet::count_including_deleted() {
  std::uint32_t c = 0;
  for (DocId d = doc(); d != TERMINATED_DOC; d = advance()) ++c;
  return c;
}

}  // namespace quarrix
