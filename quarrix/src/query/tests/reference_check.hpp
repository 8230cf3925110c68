#pragma once
// Test-only: random postings and a random walk of cursor operations checked against a sorted map of
// the documents a scorer must yield and their scores.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <vector>

#include "quarrix/src/query/scorer.hpp"
#include "quarrix/src/query/tests/vec_scorer.hpp"

namespace quarrix::testing {

using Postings = std::vector<std::pair<DocId, Score>>;
using Reference = std::map<DocId, Score>;

// Ascending documents below `max_doc` with density `p`; scores are small multiples of 1/8, so sums
// of a few are exact in any order.
inline Postings random_postings(std::mt19937& rng, DocId max_doc, double p) {
  Postings out;
  std::bernoulli_distribution keep(p);
  for (DocId d = 0; d < max_doc; ++d) {
    if (keep(rng)) out.emplace_back(d, static_cast<Score>(1 + rng() % 64) / 8.0F);
  }
  return out;
}

// Walks `s` with advances, seeks and exact seeks to increasing targets, comparing documents and
// scores with `ref`. After a NotFound answer only a seek follows (some kinds leave their cursor
// unaligned then).
inline void check_walk(Scorer& s, const Reference& ref, std::mt19937& rng, DocId max_doc, bool scores = true) {
  auto next_at = [&](DocId t) {
    auto it = ref.lower_bound(t);
    return it == ref.end() ? TERMINATED_DOC : it->first;
  };
  auto check_here = [&](DocId expect) {
    ASSERT_EQ(s.doc(), expect);
    if (scores && expect != TERMINATED_DOC) ASSERT_EQ(s.score(), ref.at(expect)) << "doc " << expect;
  };
  check_here(next_at(0));
  bool must_seek = false;
  DocId last_target = 0;
  while (s.doc() != TERMINATED_DOC || must_seek) {
    const DocId cur = must_seek ? last_target : s.doc();
    const unsigned op = must_seek ? 1 : rng() % 3;
    const DocId jump = rng() % 4 == 0 ? static_cast<DocId>(rng() % 9000) : static_cast<DocId>(rng() % 70);
    const DocId target = std::min<DocId>(cur + jump, max_doc + 10);
    if (op == 0) {
      const DocId got = s.advance();
      ASSERT_EQ(got, next_at(cur + 1));
      check_here(got);
    } else if (op == 1) {
      const DocId got = s.seek(target);
      ASSERT_EQ(got, next_at(target)) << "seek " << target;
      check_here(got);
      must_seek = false;
    } else {
      const SeekOutcome r = s.seek_exact(target);
      last_target = target;
      if (ref.contains(target)) {
        ASSERT_TRUE(r.is_found()) << "seek_exact " << target;
        check_here(target);
      } else {
        ASSERT_FALSE(r.is_found()) << "seek_exact " << target;
        ASSERT_GT(r.doc, target);
        ASSERT_LE(r.doc, next_at(target));
        must_seek = true;
      }
    }
  }
}

inline std::vector<DocId> walk_all(DocSet& s) {
  std::vector<DocId> out;
  for (DocId d = s.doc(); d != TERMINATED_DOC; d = s.advance()) out.push_back(d);
  return out;
}

}  // namespace quarrix::testing
