/*
 * Deletes managed files that are no longer needed, in three phases. It picks candidates while
 * holding the managed list's shared lock and the meta lock, deletes them with neither held, then
 * takes the list's lock exclusively to drop the removed names and save. With managed names a, b
 * and meta.json and a living set of only a, the one candidate is b.
 */
#include "quarrix/src/directory/garbage_collect.hpp"

#include <cstdio>
#include <mutex>
#include <shared_mutex>

#include "quarrix/common/lock_spec.hpp"
#include "quarrix/src/directory/index_path.hpp"
#include "quarrix/src/directory/removable_files.hpp"
#include "quarrix/src/error/diagnostic_form.hpp"

namespace quarrix {
namespace {

// One warning per name and managed directory: a name the rule refuses stays in the list.
void warn_once_about(SharedMetaInformation& shared, const std::string& name) {
  {
    // Held for the set alone and released before the message is printed.
    std::lock_guard lock(shared.refused_mutex);
    if (!shared.refused_names.insert(name).second) return;
  }
  std::fprintf(stderr,
               "quarrix: warning: the managed list names %s, which is no file of the index's own kinds; it is left "
               "in place\n",
               quoted_text(name).c_str());
}

}  // namespace

Result<GarbageCollectionResult> garbage_collect_files(const ManagedDirectory& directory, const LivingFilesFn& living) {
  GarbageCollectionResult result;
  std::vector<std::string> candidates;
  const auto& shared = directory.meta_informations();
  {
    // Also held while living runs, so that callback must not take this lock exclusively, or it
    // would wait for itself.
    std::shared_lock read(shared->lock);
    auto meta_lock = directory.wrapped().acquire_lock(META_LOCK());
    if (!meta_lock) return fail(QuarrixError::lock_failure(meta_lock.error(), std::nullopt));
    std::unordered_set<std::string> keep = living();
    if (auto meta_key = index_path_key(META_FILE_NAME())) keep.insert(*meta_key);
    for (const std::string& path : shared->data.managed_paths) {
      // Copied, because the managed set may change once the locks are released.
      if (!keep.contains(path)) candidates.push_back(path);
    }
  }
  std::vector<std::string> removed;
  for (const std::string& path : candidates) {
    // The managed list is read from disk: what it names is removed only under the one rule.
    if (!is_removable_index_file(path)) {
      warn_once_about(*shared, path);
      result.refused_files.emplace_back(path);
      continue;
    }
    auto deleted = remove_index_file(directory.wrapped(), path);
    // A file already gone counts as deleted; otherwise its name would stay in the list for good.
    if (deleted || deleted.error().kind == DeleteFileError::Kind::FileDoesNotExist) {
      result.deleted_files.emplace_back(path);
      removed.push_back(path);
    } else {
      result.failed_to_delete_files.emplace_back(path);
    }
  }
  if (removed.empty()) return result;
  std::unique_lock write(shared->lock);
  // Erases name by name instead of storing a filtered copy, so names added during the deletions
  // survive.
  for (const std::string& path : removed) shared->data.managed_paths.erase(path);
  // Deletions are synced before the shorter list is saved. A crash in between leaves names of
  // missing files, which the next run clears; the other order could leave files that no list
  // names.
  if (auto st = directory.wrapped().sync_directory(); !st) return fail(QuarrixError(st.error()));
  if (auto st = ManagedDirectory::save_managed_paths(directory.wrapped(), shared->data); !st) {
    return fail(QuarrixError(st.error()));
  }
  return result;
}

}  // namespace quarrix
