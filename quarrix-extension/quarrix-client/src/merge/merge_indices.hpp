#pragma once
// Merging whole indexes into a new index of exactly one segment holding every live document of the
// sources, in source order. The result is the statistics JSON of the merged index.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.hpp"

namespace quarrix::client {

// Drops one location from the process-wide index cache; called after a successful merge.
using EvictIndexFn = std::function<void(std::string_view location)>;

// Merges the index folders `sources` into `output`, a local folder that must be absent, empty, or hold
// only what an unfinished merge or copy left there (see clear_unfinished_build, which clears it), and
// must not equal, contain or lie inside a source (compared as canonical paths); such an output is
// refused before anything is written. Each source is read in one committed state (its segments opened
// under its meta lock, as a search opens them), so a writer of the source can go on meanwhile. The
// merge is built in the output folder itself (made with its parents when missing, see NewIndexFolder)
// under its writer lock, its meta.json written last; a failed merge takes its files away again (and the
// folders it made). Once meta.json is in, the merge succeeds: statistics that cannot be read then give
// the document count alone, with a warning on standard error.
// After success every source (as given) and then `output` are passed to `evict`.
// Errors are kind Other with the message alone: "merge_indices: no source paths provided",
// "failed to open index at '{}': {}", "failed to create output dir '{}': {}",
// "failed to open output dir '{}': {}", "merge_indices failed: {}", and for a refused output
// "merge output '{}' must be absent or an empty directory" or "merge output '{}' overlaps source '{}'".
plat::Result<std::string> merge_indices(const std::vector<std::string>& sources, const std::string& output,
                                        const EvictIndexFn& evict = {});

// The merge into an existing folder `output` that holds no index, without the output checks: the engine
// steps alone. Returns the documents of the merged index. Errors as above from "merge_indices failed: "
// on; the merged segment's payload is "Segments Merge: [id id …]".
plat::Result<std::uint64_t> merge_into_folder(const std::vector<std::filesystem::path>& sources,
                                              const std::filesystem::path& output);

// The statistics JSON of the index in `folder`, read afresh.
plat::Result<std::string> merged_index_stats(const std::filesystem::path& folder);

}  // namespace quarrix::client
