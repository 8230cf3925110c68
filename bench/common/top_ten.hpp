#pragma once
// The ten best (score, doc) pairs of a top-10 search, in a small sorted array; the threshold handed back
// is the tenth score once ten are held.
#include <cstddef>
#include <limits>
#include <utility>

#include "quarrix/src/query/doc_set.hpp"

namespace quarrix::bench {

class Top10 {
 public:
  Score push(DocId doc, Score score) {
    if (n_ == 10 && !(score > hits_[9].first)) return hits_[9].first;
    std::size_t i = n_ < 10 ? n_++ : 9;
    while (i > 0 && hits_[i - 1].first < score) {
      hits_[i] = hits_[i - 1];
      --i;
    }
    hits_[i] = {score, doc};
    return threshold();
  }
  Score threshold() const { return n_ < 10 ? -std::numeric_limits<Score>::infinity() : hits_[9].first; }
  // The sum of the scores held.
  double checksum() const {
    double s = 0;
    for (std::size_t i = 0; i < n_; ++i) s += hits_[i].first;
    return s;
  }

 private:
  std::pair<Score, DocId> hits_[10];
  std::size_t n_ = 0;
};

}  // namespace quarrix::bench
