#pragma once
// Dynamic pruning for top-k search over a disjunction of term scorers. Documents that cannot score
// above the collector's threshold are skipped, first by each term's highest possible score, then by
// the highest score of the 128-document block each term stands in (from skip data, without decoding
// the block). Only small (scorer, max score) records move; the term scorers stay in place and are
// called directly.
//
// `TermScorerT` offers doc, advance, seek, score, max_score, block_max_score, last_doc_in_block and
// shallow_seek.

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

#include "quarrix/src/query/weight.hpp"

namespace quarrix {

namespace block_wand_detail {

// A term scorer, its highest possible score and its current document, kept beside it so that the
// ordering steps read no scorer state.
template <typename T>
struct Entry {
  T* scorer;
  Score max_score;
  DocId current;
  DocId doc() const { return current; }
};

// Stable by current document; short lists by insertion.
template <typename T>
void sort_by_doc(std::vector<Entry<T>>& list) {
  if (list.size() <= 20) {
    for (std::size_t i = 1; i < list.size(); ++i) {
      Entry<T> e = list[i];
      const DocId d = e.doc();
      std::size_t j = i;
      while (j > 0 && d < list[j - 1].doc()) {
        list[j] = list[j - 1];
        --j;
      }
      list[j] = e;
    }
  } else {
    std::stable_sort(list.begin(), list.end(), [](const Entry<T>& a, const Entry<T>& b) { return a.doc() < b.doc(); });
  }
}

// Moves the entry at `i` towards the end past every entry with a strictly smaller document.
template <typename T>
void restore_order(std::vector<Entry<T>>& list, std::size_t i) {
  const DocId d = list[i].doc();
  while (i + 1 < list.size() && list[i + 1].doc() < d) {
    std::swap(list[i], list[i + 1]);
    ++i;
  }
}

}  // namespace block_wand_detail

// Calls `callback` in ascending document order for every document whose score beats the threshold
// in force at that moment (beats_threshold); the callback's result becomes the threshold.
template <typename TermScorerT>
void block_wand(std::vector<TermScorerT>& scorers, Score threshold, PruningCallback callback) {
  using Entry = block_wand_detail::Entry<TermScorerT>;
  std::vector<Entry> list;
  list.reserve(scorers.size());
  for (TermScorerT& s : scorers) list.push_back(Entry{&s, s.max_score(), s.doc()});
  if (list.size() >= 2) block_wand_detail::sort_by_doc(list);

  for (;;) {
    // Pivot: the first position where the running sum of max scores beats the threshold.
    Score upper = 0.0F;
    std::size_t p = 0;
    for (; p < list.size(); ++p) {
      upper += list[p].max_score;
      if (beats_threshold(upper, threshold)) break;
    }
    if (p == list.size()) return;
    const DocId pivot = list[p].doc();
    if (pivot == TERMINATED_DOC) return;
    std::size_t pivot_len = p + 1;
    while (pivot_len < list.size() && list[pivot_len].doc() == pivot) ++pivot_len;

    // Block bound of the scorers up to the pivot.
    Score block_upper = -0.0F;
    for (std::size_t i = 0; i < pivot_len; ++i) {
      TermScorerT& s = *list[i].scorer;
      if (s.last_doc_in_block() < pivot) s.shallow_seek(pivot);
      block_upper += s.block_max_score();
    }
    if (block_upper <= threshold) {
      // No document up to the end of the earliest block can win: move the strongest scorer past it.
      std::size_t chosen = pivot_len - 1;
      for (std::size_t i = pivot_len - 1; i-- > 0;) {
        if (list[i].max_score > list[chosen].max_score) chosen = i;
      }
      DocId target = TERMINATED_DOC;
      for (std::size_t i = 0; i < pivot_len; ++i) target = std::min(target, list[i].scorer->last_doc_in_block());
      if (target != TERMINATED_DOC) target += 1;
      for (std::size_t i = pivot_len; i < list.size(); ++i) target = std::min(target, list[i].doc());
      list[chosen].current = list[chosen].scorer->seek(target);
      block_wand_detail::restore_order(list, chosen);
      continue;
    }

    // Align the scorers before the pivot on the pivot document.
    bool realigned = false;
    for (std::size_t i = p; i-- > 0;) {
      const DocId d = list[i].current = list[i].scorer->seek(pivot);
      if (d == pivot) continue;
      if (d == TERMINATED_DOC) {
        list[i] = list.back();
        list.pop_back();
      }
      if (i < list.size()) block_wand_detail::restore_order(list, i);
      realigned = true;
      break;
    }
    if (realigned) continue;

    Score score = -0.0F;
    for (std::size_t i = 0; i < pivot_len; ++i) score += list[i].scorer->score();
    if (beats_threshold(score, threshold)) threshold = callback(pivot, score);

    for (std::size_t i = 0; i < pivot_len; ++i) list[i].current = list[i].scorer->advance();
    for (std::size_t i = 0; i < list.size();) {
      if (list[i].doc() == TERMINATED_DOC) {
        list[i] = list.back();
        list.pop_back();
      } else {
        ++i;
      }
    }
    if (list.size() >= 2) block_wand_detail::sort_by_doc(list);
  }
}

}  // namespace quarrix
