/*
 * Moves a finished export from its run folder into the output folder so that a run killed halfway
 * can be finished by the next one. A plan fixes which files are put and which are dropped, and it
 * must be on disk as the commit record before the first change is made. A later run reads that
 * record back, checks it strictly, and hands it to the same code that a normal commit uses. That
 * code keeps no progress counter: it compares device, inode and change time with what the folders
 * hold now and skips the steps already taken. The manifest goes last, so its presence proves the
 * rest is done.
 */
#include "tidewright/src/export/export_commit.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "platform/fs/files.hpp"
#include "platform/fs/folder_fd.hpp"
#include "platform/json/json_writer.hpp"
#include "platform/text/shell_quoted.hpp"
#include "tidewright/src/export/export_manifest.hpp"
#include "tidewright/src/export/export_names.hpp"
#include "tidewright/src/export/export_obstacles.hpp"

namespace tw {

namespace fs = std::filesystem;
using plat::json::SortedJson;

namespace {

// 16 MiB. Reading stops after the chunk that passes this limit, so the text held is at most the
// limit plus one 64 KiB buffer.
constexpr std::size_t kRecordSizeLimit = 16 << 20;
constexpr std::string_view kRunPrefix = "run-";

constexpr const char* kPauseVariable = "TIDEWRIGHT_TEST_COMMIT_PAUSE";
constexpr const char* kPauseStepVariable = "TIDEWRIGHT_TEST_COMMIT_PAUSE_STEP";

plat::Error entry_error(const fs::path& path, int err) { return plat::errno_error(path.string(), err); }

// The file at `name` in `dir_fd`, the name itself when it is a link.
std::optional<struct stat> entry_at(int dir_fd, const std::string& name) {
  // Any fstatat failure gives nullopt, not just a missing entry, so callers treat an entry they
  // cannot look at as absent.
  struct stat st {};
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return st;
}

CommitFile file_of(const std::string& name, const struct stat& st) {
  // Seconds are widened to 64 bits before the multiplication; 5 s and 20 ns become 5,000,000,020.
  return {name, static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
          static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec};
}

// Whether the entry `file.name` in `dir_fd` is that very file, unchanged since it was planned.
bool is_unchanged_at(int dir_fd, const CommitFile& file) {
  const auto st = entry_at(dir_fd, file.name);
  // The name is equal by construction, so device, inode and change time decide.
  return st && file_of(file.name, *st) == file;
}

// Whether the entry `file.name` in `dir_fd` is that very file, moved there (a rename changes its
// status change time).
bool is_moved_to(int dir_fd, const CommitFile& file) {
  const auto st = entry_at(dir_fd, file.name);
  return st && st->st_dev == file.device && st->st_ino == file.inode;
}

bool contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The array keeps the plan's order, which plan_of relies on when it looks for the manifest at the
// end of "put". The four member names must match those files_of reads.
SortedJson files_json(const std::vector<CommitFile>& files) {
  SortedJson list = SortedJson::array();
  for (const auto& file : files) {
    SortedJson entry = SortedJson::object();
    entry["name"] = file.name;
    entry["device"] = file.device;
    entry["inode"] = file.inode;
    entry["changed"] = file.changed;
    list.push_back(std::move(entry));
  }
  return list;
}

// The files a record lists under `key`, each with a name an export writes and once only; otherwise
// why the record is not one an export wrote.
tl::expected<std::vector<CommitFile>, std::string> files_of(const SortedJson& record, const char* key) {
  const auto list = record.find(key);
  // An empty list passes here, because a first export has nothing to drop; plan_of refuses an
  // empty "put" itself.
  if (list == record.end() || !list->is_array()) return tl::unexpected(fmt::format("it has no \"{}\" list", key));
  std::vector<CommitFile> files;
  for (const auto& entry : *list) {
    // The const operator[] needs a key that exists, so an absent member becomes a null pointer and
    // is refused below with the wrong types.
    const auto member = [&](const char* name) { return entry.contains(name) ? &entry[name] : nullptr; };
    const SortedJson* name = entry.is_object() ? member("name") : nullptr;
    const SortedJson* device = entry.is_object() ? member("device") : nullptr;
    const SortedJson* inode = entry.is_object() ? member("inode") : nullptr;
    const SortedJson* changed = entry.is_object() ? member("changed") : nullptr;
    // Device and inode must be non-negative integers, while the change time may be negative, since
    // a clock before the epoch gives such a value.
    if (name == nullptr || !name->is_string() || device == nullptr || !device->is_number_unsigned() ||
        inode == nullptr || !inode->is_number_unsigned() || changed == nullptr || !changed->is_number_integer()) {
      return tl::unexpected(fmt::format("an entry of its \"{}\" list is not a file as an export names one", key));
    }
    CommitFile file{name->get<std::string>(), device->get<std::uint64_t>(), inode->get<std::uint64_t>(),
                    changed->get<std::int64_t>()};
    // These names later go to unlinkat and renameat in the output folder, so a name that fails
    // this check must never get into a plan.
    if (!is_export_file_name(file.name)) {
      return tl::unexpected(fmt::format("it names {}, which is not a file an export writes", file.name));
    }
    if (std::any_of(files.begin(), files.end(), [&](const CommitFile& f) { return f.name == file.name; })) {
      return tl::unexpected(fmt::format("it names {} twice", file.name));
    }
    files.push_back(std::move(file));
  }
  return files;
}

tl::expected<CommitPlan, std::string> plan_of(const std::string& text) {
  // Exceptions are turned off: malformed, cut-off or empty text yields a discarded value, which
  // the next test turns into a refusal.
  const SortedJson record = SortedJson::parse(text, nullptr, false);
  if (record.is_discarded() || !record.is_object()) return tl::unexpected(std::string("it is not a JSON object"));
  CommitPlan plan;
  const auto run = record.find("run");
  // The run name is later opened and its whole tree removed, so it may hold nothing but the prefix
  // and digits: "run-42" passes, "run-42/.." does not.
  if (run == record.end() || !run->is_string() || !is_run_folder_name(run->get<std::string>())) {
    return tl::unexpected(std::string("it names no run folder of an export"));
  }
  plan.run = run->get<std::string>();
  auto put = files_of(record, "put");
  if (!put) return tl::unexpected(put.error());
  auto drop = files_of(record, "drop");
  if (!drop) return tl::unexpected(drop.error());
  // carry_out_commit takes the last "put" entry as its sign of completion, so an empty list or
  // another order would break it.
  if (put->empty() || put->back().name != kManifestFileName) {
    return tl::unexpected(std::string("it does not end with putting manifest.json in place"));
  }
  for (const auto& file : *drop) {
    // Only the manifest may stand in both lists, as the earlier one is removed and the new one
    // put. A replaced table belongs in "put" alone, because the rename itself replaces the old
    // file.
    if (file.name != kManifestFileName &&
        std::any_of(put->begin(), put->end(), [&](const CommitFile& f) { return f.name == file.name; })) {
      return tl::unexpected(fmt::format("it both removes and puts {}", file.name));
    }
  }
  plan.put = std::move(*put);
  plan.drop = std::move(*drop);
  return plan;
}

// Counts the changes of a commit for the test pause.
struct Steps {
  // The first next() therefore reports 2. With two files to drop and two tables plus the manifest
  // to put, the drops are 2 and 3, the tables 4 and 5, and the manifest 6. Files that are skipped
  // still count.
  int done = 1;  // the record is written
  void next() { pause_at_commit_step(++done); }
};

}  // namespace

std::string run_folder_name(long pid) { return std::string(kRunPrefix) + std::to_string(pid); }

bool is_run_folder_name(const std::string& name) {
  // The size test refuses a bare "run-", for which all_of would be true over an empty range.
  return name.size() > kRunPrefix.size() && name.starts_with(kRunPrefix) &&
         std::all_of(name.begin() + static_cast<std::ptrdiff_t>(kRunPrefix.size()), name.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

void pause_at_commit_step(int step) {
  const char* marker = std::getenv(kPauseVariable);
  if (marker == nullptr || *marker == '\0') return;
  const char* wanted = std::getenv(kPauseStepVariable);
  if (step != (wanted != nullptr ? std::atoi(wanted) : 0)) return;
  (void)plat::write_file(marker, "");
  // 3000 waits of 20 ms make the minute. If the marker could not be created, access fails at once
  // and nothing waits.
  for (int i = 0; i < 3000 && ::access(marker, F_OK) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

plat::Result<CommitPlan> plan_commit(int output_fd, int run_fd, std::string run, const fs::path& output) {
  CommitPlan plan;
  plan.run = std::move(run);
  const auto tables = manifest_tables_at(run_fd);
  if (!tables) return plat::fail(plat::Error("the manifest of this export is missing", plat::ErrorKind::NotFound));
  std::vector<std::string> names;
  for (const auto& table : *tables) names.push_back(table_file_name(table));
  // Added after the tables so that "put" ends with the manifest.
  names.emplace_back(kManifestFileName);
  for (const auto& name : names) {
    const auto st = entry_at(run_fd, name);
    // Links are not followed, so a link at one of these names is not a regular file and counts as
    // missing.
    if (!st || !S_ISREG(st->st_mode) || !is_export_file_name(name)) {
      return plat::fail(plat::Error(fmt::format("{} of this export is missing", name), plat::ErrorKind::NotFound));
    }
    plan.put.push_back(file_of(name, *st));
  }
  const std::vector<std::string> earlier = earlier_export_files(output_fd);
  // ExportFolder::begin made a similar check before the export was built; entries may have
  // appeared since, and the names are now the exact ones to be put.
  if (const auto in_the_way = entries_in_the_way(output_fd, names, earlier); !in_the_way.empty()) {
    return plat::fail(plat::Error(entries_in_the_way_text(output_fd, output, in_the_way, earlier.empty()),
                                  plat::ErrorKind::InvalidInput));
  }
  // The earlier manifest first, then the earlier tables this export does not replace.
  for (const auto& name : earlier) {
    // If the earlier export had tables a and b and this one has b and c, the manifest and a are
    // dropped, while b is left for the rename to replace.
    if (name != kManifestFileName && contains(names, name)) continue;
    const auto st = entry_at(output_fd, name);
    if (st && !S_ISDIR(st->st_mode)) plan.drop.push_back(file_of(name, *st));
  }
  return plan;
}

CommitRecordWriting write_commit_record(int work_fd, const CommitPlan& plan, const fs::path& work) {
  SortedJson record = SortedJson::object();
  record["run"] = plan.run;
  record["put"] = files_json(plan.put);
  record["drop"] = files_json(plan.drop);
  const std::string text = record.dump() + "\n";
  const fs::path temp = work / kCommitRecordTempName;
  // O_TRUNC reuses a temporary file left by a killed run, and O_NOFOLLOW makes the open fail on a
  // link instead of writing through it.
  plat::UniqueFd fd(
      ::openat(work_fd, kCommitRecordTempName, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return {plat::fail(entry_error(temp, errno))};
  // The error number is passed by value, so it is taken before unlinkat can overwrite errno.
  const auto abandon = [&](int err, const fs::path& shown) {
    ::unlinkat(work_fd, kCommitRecordTempName, 0);
    return CommitRecordWriting{plat::fail(entry_error(shown, err))};
  };
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(fd.get(), text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return abandon(errno, temp);
    written += static_cast<std::size_t>(n);
  }
  // The contents must be on disk before the rename; otherwise a crash could leave the record's
  // name on an empty or partial file.
  if (::fsync(fd.get()) != 0) return abandon(errno, temp);
  if (::renameat(work_fd, kCommitRecordTempName, work_fd, kCommitRecordName) != 0) {
    return abandon(errno, work / kCommitRecordName);
  }
  if (auto synced = plat::sync_folder(work_fd); !synced) {
    // The true flag tells ExportFolder::commit to keep the run folder, which the record now in
    // place still needs.
    return {plat::fail(synced.error().context(work.string())), true};
  }
  return {{}, true};
}

plat::Result<std::optional<CommitPlan>> read_commit_record(int work_fd, const fs::path& work) {
  const fs::path path = work / kCommitRecordName;
  // O_NONBLOCK keeps the open from hanging if a FIFO stands at this name.
  plat::UniqueFd fd(::openat(work_fd, kCommitRecordName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) {
    // No record is the ordinary case, and not an error: no earlier run stopped between recording
    // and cleaning up.
    if (errno == ENOENT) return std::optional<CommitPlan>();
    return plat::fail(entry_error(path, errno));
  }
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return plat::fail(entry_error(path, errno));
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.size() > kRecordSizeLimit) break;
  }
  auto plan = plan_of(text);
  if (plan) return std::optional<CommitPlan>(std::move(*plan));
  // InvalidInput with no cause attached is what lets ExportFolder::begin list this refusal
  // together with other obstacles.
  return plat::fail(plat::Error(fmt::format("{} is not a commit record an export wrote ({}), so the export does not "
                                            "act on it; delete it (rm {}) and export again",
                                            path.string(), plan.error(), plat::shell_quoted(path.string())),
                                plat::ErrorKind::InvalidInput));
}

plat::Result<CommitResult> carry_out_commit(int output_fd, int work_fd, const CommitPlan& plan, const fs::path& output,
                                            const fs::path& work) {
  auto run = plat::open_folder_at(work_fd, plan.run);
  // A missing run folder is no failure here: in_run is then false for every file, and what is
  // already in place decides the outcome.
  if (!run && run.error().kind() != plat::ErrorKind::NotFound) {
    return plat::fail(run.error().context((work / plan.run).string()));
  }
  const auto in_run = [&](const CommitFile& file) { return run && is_unchanged_at(run->get(), file); };
  const auto in_place = [&](const CommitFile& file) { return is_moved_to(output_fd, file); };

  CommitResult result;
  if (in_place(plan.put.back())) {
    result.outcome = CommitOutcome::AlreadyInPlace;  // the new manifest takes its place last
  } else {
    for (const auto& file : plan.put) {
      // All files are checked before anything changes, so a drop leaves the output folder
      // untouched. After a stop between tables a and b, a is found in place and b in the run
      // folder, so nothing is missing and the work resumes.
      if (!in_run(file) && !in_place(file)) result.missing.push_back(file.name);
    }
    if (!result.missing.empty()) result.outcome = CommitOutcome::Dropped;
  }

  if (result.outcome == CommitOutcome::PutInPlace) {
    Steps steps;
    // A file no longer at its name as it was (removed already, replaced or changed since) is left
    // alone.
    for (const auto& file : plan.drop) {
      // ENOENT is accepted because the file may vanish between the check and the removal, which is
      // the result wanted anyway.
      if (is_unchanged_at(output_fd, file) && ::unlinkat(output_fd, file.name.c_str(), 0) != 0 && errno != ENOENT) {
        return plat::fail(entry_error(output / file.name, errno));
      }
      steps.next();
    }
    for (const auto& file : plan.put) {
      if (file.name == kManifestFileName) continue;
      // A file not in the run folder is already in place, since the check above found none
      // missing.
      if (in_run(file) && ::renameat(run->get(), file.name.c_str(), output_fd, file.name.c_str()) != 0) {
        return plat::fail(entry_error(output / file.name, errno));
      }
      steps.next();
    }
    // The table renames are made lasting before the manifest's, so that a crash cannot leave a
    // manifest whose tables did not take their names.
    if (auto synced = plat::sync_folder(output_fd); !synced) return plat::fail(synced.error().context(output.string()));
    const std::string manifest(kManifestFileName);
    // No in_run test is needed: the manifest was not in place and not missing, so it was in the
    // run folder, which is therefore open.
    if (::renameat(run->get(), manifest.c_str(), output_fd, manifest.c_str()) != 0) {
      return plat::fail(entry_error(output / manifest, errno));
    }
    // This sync comes before the record is removed; otherwise a crash could lose the manifest's
    // rename and the record needed to repeat it.
    if (auto synced = plat::sync_folder(output_fd); !synced) return plat::fail(synced.error().context(output.string()));
    steps.next();
  }

  // Reached for all three outcomes. Once the record is gone, a run folder that outlives a crash is
  // a plain leftover, which finish_interrupted_runs removes.
  if (::unlinkat(work_fd, kCommitRecordName, 0) != 0 && errno != ENOENT) {
    return plat::fail(entry_error(work / kCommitRecordName, errno));
  }
  if (auto synced = plat::sync_folder(work_fd); !synced) {
    spdlog::warn("Could not sync {} after removing its commit record: {}", work.string(), synced.error().chain());
  }
  // Closes the run folder's descriptor before the folder is removed. A failed removal only warns,
  // because the outcome is already settled.
  run = plat::Result<plat::UniqueFd>(plat::UniqueFd());
  if (auto removed = plat::remove_tree_at(work_fd, plan.run); !removed) {
    spdlog::warn("Could not remove {}: {}", (work / plan.run).string(), removed.error().chain());
  }
  return result;
}

}  // namespace tw
