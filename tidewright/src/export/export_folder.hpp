#pragma once
// Where one export is built and how it takes the output folder's place. The export is written into a
// staging folder of its own beside the output folder and swapped in with one rename, so a reader of
// the output folder sees the earlier export whole or this one whole, never a mix, and an export that
// fails or is killed leaves the earlier one as it was.
//
// Beside the output folder "<parent>/<name>":
//   .<name>.export-lock              held by the running export; a second one is refused
//   .<name>.export-staging-<run>     the export being built (and, after the swap, the earlier one
//                                    until it is removed); leftovers of killed runs are removed by the
//                                    next export, which holds the lock
//   .<name>.export-previous-<run>    the earlier export, only while a folder system that cannot swap
//                                    two folders in one rename has it out of the way; put back by the
//                                    next export if the run ended before the new folder took its place

#include <filesystem>
#include <optional>
#include <utility>

#include "platform/error/error.hpp"
#include "platform/fs/file_lock.hpp"

namespace tw {

class ExportFolder {
 public:
  // Takes the lock of the output folder `output` (refused, naming the folder, when another export
  // holds it), cleans up after killed runs and creates a fresh staging folder. The output folder's
  // parents are created; the output folder itself need not exist. Fails with "Failed to create output
  // directory" and the cause when it cannot be prepared.
  static plat::Result<ExportFolder> begin(const std::filesystem::path& output);

  ExportFolder(ExportFolder&& other) noexcept
      : lock_(std::move(other.lock_)),
        output_(std::move(other.output_)),
        staging_(std::exchange(other.staging_, {})),
        committed_(other.committed_) {}
  ExportFolder& operator=(ExportFolder&&) = delete;
  // Not committed: the staging folder is removed; the output folder stays as it was.
  ~ExportFolder();

  // Where this export writes its files.
  const std::filesystem::path& staging() const { return staging_; }
  // The output folder as resolved (absolute, links followed).
  const std::filesystem::path& output() const { return output_; }

  // Puts the staging folder in the output folder's place. Entries of the earlier output folder that
  // are not export files (anything but "*.parquet", "*.parquet.tmp", manifest.json and the analytics
  // script) are kept: linked into the new folder first. Then the earlier export is removed. On
  // failure the output folder is as it was.
  plat::Status commit();

 private:
  ExportFolder(plat::FileLock lock, std::filesystem::path output, std::filesystem::path staging)
      : lock_(std::move(lock)), output_(std::move(output)), staging_(std::move(staging)) {}

  plat::FileLock lock_;
  std::filesystem::path output_;
  std::filesystem::path staging_;
  bool committed_ = false;
};

// Whether an entry of an output folder is one an export writes (and so is not carried over).
bool is_export_file_name(const std::string& name);

}  // namespace tw
