#pragma once
// How a scorer over several sub-scorers turns the scores of those standing on one document into the
// document's score: a constant 1.0 (no scores wanted) or their sum in visiting order.

#include "quarrix/src/query/doc_set.hpp"

namespace quarrix {

struct ConstantScoreCombiner {
  static constexpr bool kScored = false;
  template <typename S>
  void update(S&) {}
  void clear() {}
  Score score() const { return 1.0F; }
};

struct SumScoreCombiner {
  static constexpr bool kScored = true;
  template <typename S>
  void update(S& scorer) {
    sum += scorer.score();
  }
  void clear() { sum = 0.0F; }
  Score score() const { return sum; }

  Score sum = 0.0F;
};

}  // namespace quarrix
