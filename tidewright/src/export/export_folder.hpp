#pragma once
// Where one export is built and how it takes its place in the output folder. Everything the export
// needs lives in a hidden folder of its own inside the output folder, so an export works wherever
// the output folder can be written (a mount point, a folder in a parent the user cannot write, a
// name of any length):
//
//   <output>/.tidewright-export/lock       held by the running export; a second one is refused
//   <output>/.tidewright-export/run-<pid>/ the export being built
//   <output>/.tidewright-export/commit     while a finished export is being put in place
//
// The work folder must be the user's own: made by the user running the export and not writable by
// group or others; otherwise nothing in it is trusted and the export is refused. Of its entries the
// export touches only those of its own names.
//
// The output folder's other entries are the user's, except the files the export itself put there:
// those the output folder's manifest.json lists, and the manifest. The export changes only those (see
// export_commit.hpp), and a killed or failed run leaves the earlier export whole or, once its commit
// record is written, has the next run finish putting it in place.

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/error/error.hpp"
#include "platform/fs/folder_fd.hpp"
#include "tidewright/src/export/export_lock.hpp"

namespace tw {

inline constexpr std::string_view kExportWorkFolderName = ".tidewright-export";

class ExportFolder {
 public:
  // Creates the output folder `output` with its parents where missing, takes the export's lock in it
  // (refused, naming the folder, when another export holds it), finishes or removes what killed runs
  // left and creates a fresh run folder. Everything that stands in the way of an export writing its
  // files (of the analytical tables too when `with_analytics`) is found first and refused at once,
  // all of it in one message that says what to do: entries at the export's names that are not the
  // earlier export's, a work folder of another user's or that others can change, a commit record
  // the export did not write. Other failures say what failed (creating, opening or locking, and
  // which entry) and why.
  static plat::Result<ExportFolder> begin(const std::filesystem::path& output, bool with_analytics);

  ExportFolder(ExportFolder&&) noexcept = default;
  ExportFolder& operator=(ExportFolder&&) = delete;
  // Not committed: the run folder is removed; the output folder stays as it was.
  ~ExportFolder();

  // Where this export writes its files: the run folder, reached through its open descriptor.
  const std::filesystem::path& staging() const { return staging_; }
  // The output folder as given, made absolute.
  const std::filesystem::path& output() const { return output_; }

  // Puts this export in place: its tables and manifest.json replace the earlier export's, whose
  // other files are removed. Fails before its commit record is in place with the output folder as it
  // was; a failure once it is (even when a step after it failed, such as syncing the record's
  // folder) has the next export finish the change, which `finished_by_next_run` says.
  plat::Status commit();
  bool finished_by_next_run() const { return handed_over_; }

 private:
  ExportFolder() = default;

  std::filesystem::path output_;
  std::filesystem::path work_;
  plat::UniqueFd output_fd_;
  plat::UniqueFd work_fd_;
  ExportLock lock_;
  std::string run_;
  plat::UniqueFd run_fd_;
  std::filesystem::path staging_;
  bool handed_over_ = false;  // the commit record names the run folder
  bool committed_ = false;
};

}  // namespace tw
