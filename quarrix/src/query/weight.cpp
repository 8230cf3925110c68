/*
 * Supplies the default ways to consume one segment's scorer: counting it, visiting scored
 * documents, visiting unscored buffers and visiting above a threshold. Each QueryWeight method
 * builds a scorer with boost 1.0, stops if that fails, runs the matching free loop and then asks
 * read_status whether the walk met a read error. The loops report no errors themselves, so a
 * callback may already have received documents when the method returns a failure.
 */
#include "quarrix/src/query/weight.hpp"

#include <array>

#include "quarrix/src/index/segment_reader.hpp"

namespace quarrix {

std::uint32_t count_scorer(Scorer& scorer, const SegmentReader& reader) {
  if (reader.alive_set()) return scorer.count(*reader.alive_set());
  return scorer.count_including_deleted();
}

void for_each_scorer(Scorer& scorer, ScoreCallback callback) {
  // The scorer is already on its first match when it arrives, so doc() is read before any
  // advance(); advancing first would skip that document.
  for (DocId d = scorer.doc(); d != TERMINATED_DOC; d = scorer.advance()) callback(d, scorer.score());
}

void for_each_no_score_scorer(DocSet& docset, DocBufferCallback callback) {
  std::array<DocId, DOC_BUFFER_LEN> buffer{};
  for (;;) {
    const std::size_t n = docset.fill_buffer(DocBuffer(buffer));
    if (n > DOC_BUFFER_LEN) throw std::logic_error("fill_buffer returned more than the buffer holds");
    callback(std::span<const DocId>(buffer.data(), n));
    // A short buffer ends the walk. If the matches exactly fill the last buffer, one more round
    // runs and the callback gets an empty span.
    if (n != DOC_BUFFER_LEN) return;
  }
}

void for_each_pruning_scorer(Score threshold, Scorer& scorer, PruningCallback callback) {
  for (DocId d = scorer.doc(); d != TERMINATED_DOC; d = scorer.advance()) {
    const Score s = scorer.score();
    // From threshold 2.0, a score of 2.0 is skipped and 3.0 is passed on; if the callback returns
    // 3.0, a later 3.0 is skipped too.
    if (beats_threshold(s, threshold)) threshold = callback(d, s);
  }
}

Status read_status(const Scorer& scorer) {
  if (const IoError* e = scorer.read_error()) return fail(QuarrixError(*e));
  return {};
}

Result<std::uint32_t> QueryWeight::count(const SegmentReader& reader) const {
  auto scorer = this->scorer(reader, 1.0F);
  if (!scorer) return fail(std::move(scorer.error()));
  const std::uint32_t n = count_scorer(**scorer, reader);
  // Checked before n is returned, because a walk cut short by a read error would give an
  // incomplete count.
  if (auto st = read_status(**scorer); !st) return fail(std::move(st.error()));
  return n;
}

Status QueryWeight::for_each(const SegmentReader& reader, ScoreCallback callback) const {
  auto scorer = this->scorer(reader, 1.0F);
  if (!scorer) return fail(std::move(scorer.error()));
  for_each_scorer(**scorer, callback);
  return read_status(**scorer);
}

Status QueryWeight::for_each_no_score(const SegmentReader& reader, DocBufferCallback callback) const {
  auto scorer = this->scorer(reader, 1.0F);
  if (!scorer) return fail(std::move(scorer.error()));
  for_each_no_score_scorer(**scorer, callback);
  return read_status(**scorer);
}

Status QueryWeight::for_each_pruning(Score threshold, const SegmentReader& reader, PruningCallback callback) const {
  auto scorer = this->scorer(reader, 1.0F);
  if (!scorer) return fail(std::move(scorer.error()));
  for_each_pruning_scorer(threshold, **scorer, callback);
  return read_status(**scorer);
}

QuarrixError does_not_match(DocId doc) {
  return QuarrixError::invalid_argument("Document #(" + std::to_string(doc) + ") does not match");
}

}  // namespace quarrix
