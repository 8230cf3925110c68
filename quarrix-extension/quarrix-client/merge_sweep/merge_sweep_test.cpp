// The merge sweep: the corruption sweep's index, damaged (a changed byte under its old checksum, a
// changed byte under a checksum made afresh, a document count changed consistently everywhere no
// checksum guards it), with and without deleted documents, merged through every path. A merge either
// fails, leaving its sources as they were and no file of its own behind, or gives an index that
// answers every query and stored read exactly as its sources did, none of which failed. A byte changed
// under its old checksum must fail every merge as data corruption naming the segment and the file; a
// changed document count must already fail opening the segment.
//
// Three seeds. QUARRIX_MERGE_SWEEP_SECONDS sets how long damaged copies are made per seed (default
// 12); QUARRIX_MERGE_SWEEP_SEED picks another first seed.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "platform/testing/temp_dir.hpp"
#include "quarrix-extension/quarrix-client/merge_sweep/merge_answers.hpp"
#include "quarrix-extension/quarrix-client/merge_sweep/merge_damages.hpp"
#include "quarrix-extension/quarrix-client/merge_sweep/merge_paths.hpp"

namespace quarrix::merge_sweep {
namespace {

using Clock = std::chrono::steady_clock;

using plat::testing::env_number;

Result<IndexRows> source_rows(const IndexFiles& files) {
  auto index = sweep::open_sweep_index(files);
  if (!index) return fail(std::move(index.error()));
  return rows_of(*index);
}

struct Variant {
  const char* name;
  IndexFiles files;
  // The writer merges a single segment only when it has deletes.
  bool writer_merges;
};

constexpr MergePath kPaths[] = {MergePath::Engine, MergePath::Writer, MergePath::Client};

// What must hold of one merge of one damaged copy; the first fault, or nothing.
std::optional<std::string> fault_of(const MergeOutcome& merge, const Result<IndexRows>& sources, const MergeDamage& damage,
                                    MergePath path) {
  if (merge.merged) {
    if (!sources) return "the merge succeeded over sources that read with an error: " + sources.error().text();
    if (!*merge.rows) return "the merged index reads with an error: " + merge.rows->error().text();
    if (**merge.rows != *sources) return "the merged index answers otherwise: " + difference(**merge.rows, *sources);
    return std::nullopt;
  }
  if (!merge.left_behind.empty()) return "the failed merge (" + merge.error + ") left " + merge.left_behind.front();
  if (damage.checksum_must_catch && path != MergePath::Writer) {
    const std::string segment = damage.file.substr(0, 32);
    if (!merge.data_corruption || merge.error.find(damage.file) == std::string::npos ||
        merge.error.find(segment) == std::string::npos) {
      return "a changed byte under its old checksum failed the merge otherwise than as data corruption naming " +
             damage.file + ": " + merge.error;
    }
  }
  return std::nullopt;
}

class MergeSweep : public ::testing::TestWithParam<int> {};

TEST_P(MergeSweep, DamagedSourcesFailTheMergeOrAnswerAsBefore) {
  const std::string scratch = ::testing::TempDir() + "quarrix-merge-sweep-" + std::to_string(::getpid()) + "-" +
                              std::to_string(GetParam());
  const IndexFiles good = sweep::build_sweep_index(scratch + "-corpus");
  const Variant variants[] = {{"with deletes", good, true}, {"without deletes", first_segment_only(good), false}};

  for (const Variant& v : variants) {
    const auto truth = source_rows(v.files);
    ASSERT_TRUE(truth) << truth.error().text();
    ASSERT_FALSE(truth->rows.empty());
    for (MergePath path : kPaths) {
      if (path == MergePath::Writer && !v.writer_merges) continue;
      const MergeOutcome intact = merge_through(path, v.files, scratch);
      ASSERT_TRUE(intact.merged) << v.name << ", " << path_name(path) << ": " << intact.error;
      const auto fault = fault_of(intact, truth, MergeDamage{}, path);
      ASSERT_FALSE(fault) << v.name << ", " << path_name(path) << ": " << *fault;
    }
  }

  const std::uint64_t seed = env_number("QUARRIX_MERGE_SWEEP_SEED", 61) + 1000ULL * static_cast<std::uint64_t>(GetParam());
  std::mt19937_64 rng(seed);
  const auto seconds = std::chrono::seconds(env_number("QUARRIX_MERGE_SWEEP_SECONDS", 12));
  std::uint64_t cases = 0, merges = 0, refused = 0;
  int faults = 0;
  const auto start = Clock::now();
  while (Clock::now() - start < seconds && faults < 10) {
    const Variant& v = variants[rng() % 2];
    const int kind = static_cast<int>(rng() % 3);
    const MergeDamage damage = kind == 0   ? changed_byte(v.files, rng)
                               : kind == 1 ? changed_byte_fresh_checksum(v.files, rng)
                                           : changed_document_count(v.files, rng);
    const auto sources = source_rows(damage.files);
    if (kind == 2 && sources) {
      ADD_FAILURE() << damage.what << " (" << v.name << ", seed " << seed << "): the segment opened all the same";
      ++faults;
    }
    for (MergePath path : kPaths) {
      if (path == MergePath::Writer && !v.writer_merges) continue;
      const MergeOutcome merge = merge_through(path, damage.files, scratch);
      ++merges;
      if (!merge.merged) ++refused;
      if (const auto fault = fault_of(merge, sources, damage, path)) {
        ADD_FAILURE() << damage.what << " (" << v.name << ", seed " << seed << "), " << path_name(path) << ": " << *fault;
        ++faults;
      }
    }
    ++cases;
  }
  std::printf("merge sweep: %llu damaged copies, %llu merges, %llu refused\n", static_cast<unsigned long long>(cases),
              static_cast<unsigned long long>(merges), static_cast<unsigned long long>(refused));
  EXPECT_GT(refused, 0u);
}

INSTANTIATE_TEST_SUITE_P(Seeds, MergeSweep, ::testing::Values(0, 1, 2));

}  // namespace
}  // namespace quarrix::merge_sweep
