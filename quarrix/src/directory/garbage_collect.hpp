#pragma once
// Removing the managed files of an index that nothing needs any more.
#include <filesystem>
#include <functional>
#include <string>
#include <unordered_set>
#include <vector>

#include "quarrix/src/directory/managed_directory.hpp"

namespace quarrix {

struct GarbageCollectionResult {
  // Removed, or already gone.
  std::vector<std::filesystem::path> deleted_files;
  // Still there: the removal failed (kept in the managed list for a later collection).
  std::vector<std::filesystem::path> failed_to_delete_files;
  // Refused by the rule of removable_files.hpp: left in place and in the list; a warning names each
  // such name once per managed directory.
  std::vector<std::filesystem::path> refused_files;
};

// The canonical names (index_path_key) of the files still needed.
using LivingFilesFn = std::function<std::unordered_set<std::string>()>;

// Under the managed list's read lock and the meta lock, lists the managed files that `living` does not
// name (meta.json is always living); then deletes them without a lock, drops the deleted ones from the
// managed list and saves it. Only what is_removable_index_file allows is ever deleted. Fails
// with LockFailure when the meta lock cannot be had (nothing deleted), with IoError when the managed
// list cannot be saved.
Result<GarbageCollectionResult> garbage_collect_files(const ManagedDirectory& directory, const LivingFilesFn& living);

}  // namespace quarrix
