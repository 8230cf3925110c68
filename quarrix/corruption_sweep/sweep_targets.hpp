#pragma once
// Damages aimed where a wrong count or a raw copy would carry them into answers: the document counts
// of meta.json, the bytes of a deletes file, and the blocks and skip index of a document store that a
// merge copies as they are. Each comes with what must hold of the damaged index's answers.

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "quarrix/corruption_sweep/sweep_corpus.hpp"

namespace quarrix::sweep {

struct TargetedDamage {
  std::string what;
  IndexFiles files;
  // Every answer must be an error or the intact one; otherwise only the merge's.
  bool every_answer = true;
};

// One damage of each kind, at positions and values drawn from `rng`.
std::vector<TargetedDamage> targeted_damages(const IndexFiles& good, std::mt19937_64& rng);

}  // namespace quarrix::sweep
