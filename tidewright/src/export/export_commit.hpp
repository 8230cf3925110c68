#pragma once
// Putting a finished export in place in its output folder, and finishing one that a run began
// putting in place and did not end.
//
// The commit record, "commit" in the export's own folder, names the run folder that holds the new
// files, the files to put in place (the new manifest's tables, then manifest.json) and the files of
// the earlier export to remove (its manifest.json, then the tables the new export does not have).
// Each file is named together with the file it is (device, inode and status change time), so that
// every step acts on that very file, unchanged, and a step already taken is known as such (a file
// put in place keeps its device and inode). Once the record is written the export
// is made; the changes in the output folder follow, each one rename or one removal:
//   1. the earlier export's files that go are removed, its manifest.json first;
//   2. each new table file takes its name, replacing the earlier file of that name;
//   3. the new manifest.json takes its name.
// Then the record and the run folder are removed. A run that ends on the way leaves the record, and
// the next run carries the changes out from where they stopped.
//
// The export acts only on a record it can prove it wrote: a run folder of its own name and only
// the names an export writes (export_names.hpp). Any other record is refused, left as it is. A
// record whose files are neither in its run folder nor in place any more cannot be finished: it is
// dropped with its run folder, and the output folder is left as it is. No other entry of the output
// folder is touched, and no name is followed through a link.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/error/error.hpp"

namespace tw {

// One file of a commit: its name and the file it is, as it was when the commit was planned (the
// time of its last status change tells a file from a later one that got the same inode number).
struct CommitFile {
  std::string name;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t changed = 0;  // status change time, nanoseconds since the epoch

  bool operator==(const CommitFile&) const = default;
};

struct CommitPlan {
  std::string run;              // the run folder's name in the export's own folder
  std::vector<CommitFile> put;  // files of the run folder that take their place, manifest.json last
  std::vector<CommitFile> drop;  // files of the earlier export to remove

  bool operator==(const CommitPlan&) const = default;
};

// The names of the export's own folder's entries: the commit record, the temporary file it is
// written through, and the run folders.
inline constexpr const char* kCommitRecordName = "commit";
inline constexpr const char* kCommitRecordTempName = "commit.tmp";

// The run folder's name of the process `pid`: "run-" and its digits.
std::string run_folder_name(long pid);

// Whether `name` is a run folder's name: "run-" and the digits of a process id.
bool is_run_folder_name(const std::string& name);

// The plan for the export built in the run folder `run` (open as `run_fd`) of the output folder
// `output_fd`, shown as `output` in messages. Refused, naming every such entry and what to do, when
// something that is not the earlier export's (not listed by its manifest, or a folder) stands at a
// name the export puts a file at.
plat::Result<CommitPlan> plan_commit(int output_fd, int run_fd, std::string run, const std::filesystem::path& output);

// The outcome of writing a commit record: `status` fails for a failure before the record took its
// place (nothing of it left) and for one after (the folder's sync), when `in_place` is true.
struct CommitRecordWriting {
  plat::Status status;
  bool in_place = false;

  explicit operator bool() const { return status.has_value(); }
};

// Writes the record into the export's own folder `work_fd` through a synced temporary file, a rename
// and a sync of the folder: once this succeeds, the export is made. A record in place is the export
// made even when the sync after its rename failed.
CommitRecordWriting write_commit_record(int work_fd, const CommitPlan& plan, const std::filesystem::path& work);

// The record a run left in `work_fd`, if any. A record that is not one an export wrote (not readable
// as one, another run folder name, a name an export does not write) is refused, naming the record
// and what to do.
plat::Result<std::optional<CommitPlan>> read_commit_record(int work_fd, const std::filesystem::path& work);

enum class CommitOutcome {
  PutInPlace,      // changes were made in the output folder
  AlreadyInPlace,  // every change had been made
  Dropped,         // the run folder lost files: the record and the run folder are removed
};

struct CommitResult {
  CommitOutcome outcome = CommitOutcome::PutInPlace;
  std::vector<std::string> missing;  // Dropped: the files neither in the run folder nor in place
};

// Carries out the record's changes (those still to do), then removes the record and the run folder.
// A failure names the entry and leaves the record for the next run.
plat::Result<CommitResult> carry_out_commit(int output_fd, int work_fd, const CommitPlan& plan,
                                            const std::filesystem::path& output, const std::filesystem::path& work);

// Test support: when TIDEWRIGHT_TEST_COMMIT_PAUSE names a file, the commit waits at change number
// TIDEWRIGHT_TEST_COMMIT_PAUSE_STEP (0, the default: before the record is written; 1: after it; then
// after each change in the output folder), with that file created, until the file is removed (at most
// a minute), so that a test can act at that moment.
void pause_at_commit_step(int step);

}  // namespace tw
