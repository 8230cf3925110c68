#pragma once
// The ways a merge is reached, each run over a copy of an index's files:
// - Engine: the engine's merger over the segments of an index in memory (what every other path calls);
// - Writer: the index writer's own merge, started by a merge policy that takes every segment, on a
//   folder;
// - Client: the C entry point that whole-index merges and the maintenance functions call, from one
//   folder into another.
// Each tells the merged index's rows, or the failure with what it left behind.

#include <optional>
#include <string>
#include <vector>

#include "quarrix-extension/quarrix-client/merge_sweep/merge_answers.hpp"
#include "quarrix-extension/quarrix-client/merge_sweep/merge_damages.hpp"

namespace quarrix::merge_sweep {

enum class MergePath { Engine, Writer, Client };
const char* path_name(MergePath path);

struct MergeOutcome {
  // Whether the merge ran and succeeded (the writer merges nothing it need not).
  bool merged = false;
  // The merged index's rows, or the error reading them.
  std::optional<Result<IndexRows>> rows;
  // The failure's text, and for the engine whether it is DataCorruption.
  std::string error;
  bool data_corruption = false;
  // What a failed merge changed that it must not have: sources altered or gone, files left behind.
  std::vector<std::string> left_behind;
};

// `scratch` is a private folder of the caller's, emptied first.
MergeOutcome merge_through(MergePath path, const IndexFiles& sources, const std::string& scratch);

}  // namespace quarrix::merge_sweep
