#pragma once
// Dynamic pruning for top-k search over the conjunction of two term scorers. Once the collector holds
// a threshold, each stretch of documents where both terms stay in one skip block is first bounded by
// the sum of the two blocks' highest scores; a stretch that cannot beat the threshold is passed over
// without decoding either block. Other stretches are walked as the plain intersection walks them: the
// cheaper term leads and the other is asked for each of its documents. Scores are summed in the
// intersection's order, so every document handed to the callback has the score the plain walk gives.
//
// `TermScorerT` offers seek, seek_exact, score, block_max_score, last_doc_in_block and shallow_seek.

#include <algorithm>
#include <limits>

#include "quarrix/src/query/weight.hpp"

namespace quarrix {

// `lead` is the intersection's cheaper member; both stand on their first common document (or are
// exhausted). Damaged postings end a term scorer, which ends the walk; the caller reads its error.
template <typename TermScorerT>
void block_max_intersection(TermScorerT& lead, TermScorerT& other, Score threshold, PruningCallback callback) {
  DocId target = lead.doc();
  while (target != TERMINATED_DOC) {
    DocId end = TERMINATED_DOC;
    if (threshold > -std::numeric_limits<Score>::infinity()) {
      lead.shallow_seek(target);
      other.shallow_seek(target);
      end = std::min(lead.last_doc_in_block(), other.last_doc_in_block());
      if (threshold > lead.block_max_score() + other.block_max_score()) {
        if (end == TERMINATED_DOC) return;
        target = end + 1;
        continue;
      }
    }
    // The documents from `target` to `end`; a raised threshold sends the walk back to the bounds.
    for (;;) {
      const DocId d = lead.seek(target);
      if (d > end || d == TERMINATED_DOC) {
        target = d;
        break;
      }
      const SeekOutcome r = other.seek_exact(d);
      if (!r.is_found()) {
        target = r.doc > d ? r.doc : d + 1;
        if (target > end) break;
        continue;
      }
      const Score s = lead.score() + other.score();
      target = d + 1;
      if (beats_threshold(s, threshold)) {
        threshold = callback(d, s);
        break;
      }
      if (target > end) break;
    }
  }
}

}  // namespace quarrix
