#include "quarrix/src/directory/garbage_collect.hpp"

#include <mutex>
#include <shared_mutex>

#include "quarrix/common/lock_spec.hpp"
#include "quarrix/src/directory/index_path.hpp"

namespace quarrix {

Result<GarbageCollectionResult> garbage_collect_files(const ManagedDirectory& directory, const LivingFilesFn& living) {
  GarbageCollectionResult result;
  std::vector<std::string> candidates;
  const auto& shared = directory.meta_informations();
  {
    std::shared_lock read(shared->lock);
    auto meta_lock = directory.wrapped().acquire_lock(META_LOCK());
    if (!meta_lock) return fail(QuarrixError::lock_failure(meta_lock.error(), std::nullopt));
    std::unordered_set<std::string> keep = living();
    if (auto meta_key = index_path_key(META_FILE_NAME())) keep.insert(*meta_key);
    for (const std::string& path : shared->data.managed_paths) {
      if (!keep.contains(path)) candidates.push_back(path);
    }
  }
  std::vector<std::string> removed;
  for (const std::string& path : candidates) {
    // The managed list is read from disk: only a plain name inside the folder may be removed.
    auto key = index_path_key(path);
    if (!key || *key != path || key->front() == '.') {
      result.failed_to_delete_files.emplace_back(path);
      continue;
    }
    auto deleted = directory.wrapped().delete_file(path);
    if (deleted || deleted.error().kind == DeleteFileError::Kind::FileDoesNotExist) {
      result.deleted_files.emplace_back(path);
      removed.push_back(path);
    } else {
      result.failed_to_delete_files.emplace_back(path);
    }
  }
  if (removed.empty()) return result;
  std::unique_lock write(shared->lock);
  for (const std::string& path : removed) shared->data.managed_paths.erase(path);
  if (auto st = directory.wrapped().sync_directory(); !st) return fail(QuarrixError(st.error()));
  if (auto st = ManagedDirectory::save_managed_paths(directory.wrapped(), shared->data); !st) {
    return fail(QuarrixError(st.error()));
  }
  return result;
}

}  // namespace quarrix
