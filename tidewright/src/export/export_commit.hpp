#pragma once
// Putting a finished export in place in its output folder, and finishing one that a run began
// putting in place and did not end.
//
// The commit record, "commit" in the export's own folder, names the run folder that holds the new
// files, the files to put in place (the new manifest's tables, then manifest.json) and the files of
// the earlier export to remove (those the earlier manifest lists and the new one does not). Once the
// record is written the export is made; the changes in the output folder follow, each one rename or
// one removal:
//   1. the earlier manifest.json is removed;
//   2. the earlier export's files that this one does not have are removed;
//   3. each new table file takes its name, replacing the earlier file of that name;
//   4. the new manifest.json takes its name.
// Then the record and the run folder are removed. A run that ends on the way leaves the record, and
// the next run carries the changes out from where they stopped. No other entry of the output folder
// is touched, and no name is followed through a link.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/error/error.hpp"

namespace tw {

struct CommitPlan {
  std::string run;                // the run folder's name in the export's own folder
  std::vector<std::string> put;   // names in the run folder that take their place, manifest.json last
  std::vector<std::string> drop;  // names of the earlier export to remove

  bool operator==(const CommitPlan&) const = default;
};

// The plan for the export built in the run folder `run` (open as `run_fd`) of the output folder
// `output_fd`, shown as `output` in messages. Refused, naming the entry, when something that is not
// the earlier export's (not listed by its manifest, or a folder) stands at a name the export puts a
// file at.
plat::Result<CommitPlan> plan_commit(int output_fd, int run_fd, std::string run, const std::filesystem::path& output);

// Writes the record into the export's own folder `work_fd` (synced: once this returns, the export is
// made).
plat::Status write_commit_record(int work_fd, const CommitPlan& plan, const std::filesystem::path& work);

// The record a run left in `work_fd`, if any. A record that cannot be read as one is an error.
plat::Result<std::optional<CommitPlan>> read_commit_record(int work_fd, const std::filesystem::path& work);

// Carries out the record's changes (those still to do), then removes the record and the run folder.
// A failure names the entry and leaves the record for the next run.
plat::Status carry_out_commit(int output_fd, int work_fd, const CommitPlan& plan, const std::filesystem::path& output);

// Test support: when TIDEWRIGHT_TEST_COMMIT_PAUSE names a file, the commit waits at change number
// TIDEWRIGHT_TEST_COMMIT_PAUSE_STEP (0, the default: before the record is written; 1: after it; then
// after each change in the output folder), with that file created, until the file is removed (at most
// a minute), so that a test can act at that moment.
void pause_at_commit_step(int step);

}  // namespace tw
