#pragma once
// The damages of the merge sweep, each made to a copy of the sweep index's files:
// - one changed byte of a segment file, its footer left as it was (anywhere in the file, footer
//   included);
// - the same inside a file's body with the footer's checksum computed afresh, so that only decoding
//   can tell (half of them in the document store's blocks; none in the fast fields, whose column
//   statistics a merge does not compare with the values);
// - a segment's document count changed everywhere a checksum does not guard it: meta.json, the
//   fast-field row count, every fieldnorm section and the deletes file, all with fresh checksums.

#include <cstdint>
#include <random>
#include <string>

#include "quarrix/corruption_sweep/sweep_corpus.hpp"

namespace quarrix::merge_sweep {

using sweep::IndexFiles;

struct MergeDamage {
  std::string what;
  IndexFiles files;
  // A byte of a body changed under its old checksum: every merge must refuse it as data corruption
  // naming the segment and the file.
  bool checksum_must_catch = false;
  // The file changed (for the error to name).
  std::string file;
};

MergeDamage changed_byte(const IndexFiles& good, std::mt19937_64& rng);
MergeDamage changed_byte_fresh_checksum(const IndexFiles& good, std::mt19937_64& rng);
MergeDamage changed_document_count(const IndexFiles& good, std::mt19937_64& rng);

// The same files with only the first segment of meta.json kept: an index without deletes.
IndexFiles first_segment_only(const IndexFiles& good);

}  // namespace quarrix::merge_sweep
