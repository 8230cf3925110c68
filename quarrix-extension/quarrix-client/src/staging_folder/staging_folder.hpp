#pragma once
// A new index folder built beside its final place under a temporary name and renamed into place in
// one step, so that a failed or killed writer leaves nothing at the target.
//
// The folder is ".<target name>.<purpose>-XXXXXX" next to the target and holds a lock of its own
// (`.quarrix-staging.lock`, apart from the index writer lock, which the builder may take as well) while
// it is built. A folder of that form whose lock nobody holds belongs to a process that died before
// publishing: the next staging folder made for the same target removes it.

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "quarrix/src/directory/held_lock.hpp"
#include "quarrix/src/error/quarrix_error.hpp"

namespace quarrix::client {

class StagingFolder {
 public:
  // Creates the missing folders above `target` (each synced into its parent), removes the abandoned
  // staging folders of `target`, then makes a new one and takes its lock.
  static IoResult<StagingFolder> create(const std::filesystem::path& target, std::string_view purpose);

  StagingFolder(StagingFolder&&) noexcept;
  StagingFolder& operator=(StagingFolder&&) = delete;
  StagingFolder(const StagingFolder&) = delete;
  StagingFolder& operator=(const StagingFolder&) = delete;
  // Unless published: the folder is removed while its lock is still held, then the folders `create` made
  // above the target are removed again where they are empty.
  ~StagingFolder();

  const std::filesystem::path& path() const { return path_; }
  const std::filesystem::path& target() const { return target_; }
  bool published() const { return published_; }

  // Syncs the folder's entries, renames it to the target, removes the staging lock and syncs the
  // target's parent. The target must not exist or be an empty folder (which the rename replaces);
  // otherwise AlreadyExists and the staging folder stays. Everything in the folder must be synced first.
  IoStatus publish();

 private:
  StagingFolder(std::filesystem::path path, std::filesystem::path target, std::vector<std::filesystem::path> created,
                HeldLock lock)
      : path_(std::move(path)), target_(std::move(target)), created_(std::move(created)), lock_(std::move(lock)) {}

  std::filesystem::path path_;
  std::filesystem::path target_;
  // Folders above the target made by `create`, innermost first.
  std::vector<std::filesystem::path> created_;
  std::optional<HeldLock> lock_;
  bool published_ = false;
};

}  // namespace quarrix::client
