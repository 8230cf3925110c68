#include "tidewright/src/export/export_folder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/spdlog.h>

#include "platform/fs/files.hpp"
#include "platform/fs/home.hpp"
#include "platform/text/shell_quoted.hpp"
#include "tidewright/src/export/export_commit.hpp"
#include "tidewright/src/export/export_names.hpp"
#include "tidewright/src/export/export_obstacles.hpp"

namespace tw {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLockName = "lock";

plat::Error failed(std::string what, plat::Error cause) {
  const plat::ErrorKind kind = cause.kind();
  return plat::Error(std::move(what), std::move(cause), kind);
}

plat::Error entry_error(const fs::path& path, int err) { return plat::errno_error(path.string(), err); }

// The output folder as given, made absolute, without "." or ".." parts or a trailing "/".
fs::path absolute_output(const fs::path& given) {
  std::error_code ec;
  fs::path output = fs::absolute(given, ec).lexically_normal();
  if (!output.has_filename() && output.has_parent_path() && output != output.root_path()) {
    output = output.parent_path();
  }
  return output;
}

std::string user_named(uid_t uid) {
  const auto name = plat::account_name(uid);
  return name ? fmt::format("{} (uid {})", *name, uid) : fmt::format("uid {}", uid);
}

// Why the export cannot trust the work folder `st` (another user's, or one others can change), if
// it cannot.
std::optional<plat::Error> untrusted(const struct stat& st, const fs::path& work) {
  if (st.st_uid != ::geteuid()) {
    return plat::Error(
        fmt::format("{} belongs to {}, not to the user running this export, so the export does not trust what is in "
                    "it; have it removed by its owner or with administrator rights (sudo rm -r {}), then export again",
                    work.string(), user_named(st.st_uid), plat::shell_quoted(work.string())),
        plat::ErrorKind::InvalidInput);
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return plat::Error(fmt::format("{} can be changed by other users (mode {:04o}), so the export does not trust what "
                                   "is in it; make it yours alone (chmod go-w {}), then export again",
                                   work.string(), st.st_mode & 07777, plat::shell_quoted(work.string())),
                       plat::ErrorKind::InvalidInput);
  }
  return std::nullopt;
}

// The export's own folder in the output folder, created where missing and opened; a link at its name
// is removed, never followed. What the user must clear first (another entry at its name, a folder
// the export cannot trust) fails as InvalidInput with what to do; other failures say what failed.
plat::Result<plat::UniqueFd> open_work_folder(int output_fd, const fs::path& work) {
  const std::string name(kExportWorkFolderName);
  for (int attempt = 0;; ++attempt) {
    if (::mkdirat(output_fd, name.c_str(), 0700) != 0 && errno != EEXIST) {
      return plat::fail(failed("Failed to create the export's work folder", entry_error(work, errno)));
    }
    struct stat st {};
    if (::fstatat(output_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT && attempt == 0) continue;
      return plat::fail(failed("Failed to open the export's work folder", entry_error(work, errno)));
    }
    if (S_ISLNK(st.st_mode) && attempt == 0) {
      if (::unlinkat(output_fd, name.c_str(), 0) != 0) {
        return plat::fail(failed("Failed to remove a link at the export's work folder", entry_error(work, errno)));
      }
      spdlog::warn("Removed a link at {}: the export follows no link at names of its own", work.string());
      continue;
    }
    if (!S_ISDIR(st.st_mode)) {
      return plat::fail(plat::Error(
          fmt::format("{} is not a folder; the export keeps its work there, so move it away, then export again",
                      work.string()),
          plat::ErrorKind::InvalidInput));
    }
    if (auto refused = untrusted(st, work)) return plat::fail(std::move(*refused));
    auto folder = plat::open_folder_at(output_fd, name);
    if (!folder) return plat::fail(failed("Failed to open the export's work folder", folder.error().context(work.string())));
    // The folder opened is the one looked at, or one put there since: looked at again.
    if (::fstat(folder->get(), &st) != 0) {
      return plat::fail(failed("Failed to open the export's work folder", entry_error(work, errno)));
    }
    if (auto refused = untrusted(st, work)) return plat::fail(std::move(*refused));
    return folder;
  }
}

std::vector<std::string> entries_of(int dir_fd) {
  std::vector<std::string> names;
  DIR* listing = ::fdopendir(::dup(dir_fd));
  if (listing == nullptr) return names;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(listing);
  return names;
}

// Whether `name` in the work folder is one the export makes there (other than its lock).
bool is_work_entry(const std::string& name) {
  return is_run_folder_name(name) || name == kCommitRecordName || name == kCommitRecordTempName;
}

// With the lock held: finishes putting in place an export whose run ended after its commit record
// was written, then removes what killed runs left (run folders, a half-written record); entries of
// other names are left alone. A record the export did not write is an obstacle (InvalidInput): it
// and the run folders stay as they are.
plat::Status finish_interrupted_runs(int output_fd, int work_fd, const fs::path& output, const fs::path& work) {
  auto record = read_commit_record(work_fd, work);
  if (!record) return plat::fail(record.error());
  if (*record) {
    auto done = carry_out_commit(output_fd, work_fd, **record, output, work);
    if (!done) {
      return plat::fail(failed("Failed to finish putting in place the export of an interrupted run", done.error()));
    }
    if (done->outcome == CommitOutcome::PutInPlace) {
      spdlog::info("Finished putting in place the export of an interrupted run in {}", output.string());
    } else if (done->outcome == CommitOutcome::Dropped) {
      spdlog::warn("Dropped the commit record of an interrupted export into {}: its run folder no longer holds {}, so "
                   "it cannot be finished; the folder's files were left as they were",
                   output.string(), fmt::join(done->missing, ", "));
    }
  }
  for (const auto& name : entries_of(work_fd)) {
    if (!is_work_entry(name)) continue;
    if (auto removed = plat::remove_tree_at(work_fd, name); !removed) {
      spdlog::warn("Could not remove {} left by an interrupted export: {}", (work / name).string(),
                   removed.error().chain());
    } else if (is_run_folder_name(name)) {
      spdlog::info("Removed {} left by an interrupted export", (work / name).string());
    }
  }
  return {};
}

// A path to the open folder `fd` that names the folder itself, whatever happens to the names on the
// way to it; the folder's own path where the system offers no such path.
fs::path path_through(int fd, const fs::path& fallback) {
  const fs::path through = fs::path("/proc/self/fd") / std::to_string(fd);
  struct stat by_fd {}, by_path {};
  if (::fstat(fd, &by_fd) == 0 && ::stat(through.c_str(), &by_path) == 0 && by_fd.st_dev == by_path.st_dev &&
      by_fd.st_ino == by_path.st_ino) {
    return through;
  }
  return fallback;
}

}  // namespace

plat::Result<ExportFolder> ExportFolder::begin(const fs::path& given, bool with_analytics) {
  ExportFolder folder;
  folder.output_ = absolute_output(given);
  folder.work_ = folder.output_ / kExportWorkFolderName;
  const fs::path& output = folder.output_;
  const fs::path& work = folder.work_;

  if (auto made = plat::create_dirs(output); !made) {
    return plat::fail(failed(fmt::format("Failed to create output directory {}", output.string()), made.error()));
  }
  folder.output_fd_ = plat::UniqueFd(::open(output.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.output_fd_.valid()) {
    if (errno == ENOTDIR) {
      return plat::fail(
          plat::Error(fmt::format("{} exists and is not a folder", output.string()), plat::ErrorKind::InvalidInput));
    }
    return plat::fail(failed(fmt::format("Failed to open output directory {}", output.string()), entry_error(output, errno)));
  }

  // Everything in the way is told at once: an untrusted work folder, a record the export did not
  // write, entries at the export's names.
  std::vector<std::string> obstacles;
  const auto obstacle = [&](const plat::Status& status) {
    if (status || status.error().kind() != plat::ErrorKind::InvalidInput || status.error().cause() != nullptr) {
      return false;
    }
    obstacles.push_back(status.error().message());
    return true;
  };
  auto opened = open_work_folder(folder.output_fd_.get(), work);
  if (!opened && !obstacle(plat::fail(opened.error()))) return plat::fail(opened.error());
  if (opened) {
    folder.work_fd_ = std::move(*opened);
    auto lock = ExportLock::try_acquire(folder.work_fd_.get(), work);
    if (!lock) return plat::fail(failed(fmt::format("Failed to take the export's lock in {}", work.string()), lock.error()));
    if (!*lock) {
      return plat::fail(plat::Error(fmt::format("Another export into {} is running (lock {} held). Wait for it to "
                                                "finish or choose another output folder.",
                                                output.string(), (work / kLockName).string()),
                                    plat::ErrorKind::Lock));
    }
    folder.lock_ = std::move(**lock);
    if (auto finished = finish_interrupted_runs(folder.output_fd_.get(), folder.work_fd_.get(), output, work);
        !finished && !obstacle(finished)) {
      return plat::fail(finished.error());
    }
  }
  const std::vector<std::string> earlier = earlier_export_files(folder.output_fd_.get());
  const auto in_the_way = entries_in_the_way(folder.output_fd_.get(), export_file_names(with_analytics), earlier);
  if (!in_the_way.empty()) {
    obstacles.push_back(entries_in_the_way_text(folder.output_fd_.get(), output, in_the_way, earlier.empty()));
  }
  if (!obstacles.empty()) return plat::fail(export_refusal(output, obstacles));

  // One run at a time holds the lock and removes what earlier runs left before it makes its own
  // folder, so the process id tells the runs apart.
  folder.run_ = run_folder_name(::getpid());
  const fs::path run = work / folder.run_;
  if (::mkdirat(folder.work_fd_.get(), folder.run_.c_str(), 0700) != 0) {
    return plat::fail(failed("Failed to create the export's run folder", entry_error(run, errno)));
  }
  auto run_fd = plat::open_folder_at(folder.work_fd_.get(), folder.run_);
  if (!run_fd) return plat::fail(failed("Failed to open the export's run folder", run_fd.error().context(run.string())));
  folder.run_fd_ = std::move(*run_fd);
  folder.staging_ = path_through(folder.run_fd_.get(), run);
  return folder;
}

ExportFolder::~ExportFolder() {
  if (committed_ || handed_over_ || !work_fd_.valid() || run_.empty()) return;
  run_fd_ = plat::UniqueFd();
  if (auto removed = plat::remove_tree_at(work_fd_.get(), run_); !removed) {
    spdlog::warn("Could not remove {}; the next export removes it: {}", (work_ / run_).string(), removed.error().chain());
  }
}

plat::Status ExportFolder::commit() {
  pause_at_commit_step(0);
  auto plan = plan_commit(output_fd_.get(), run_fd_.get(), run_, output_);
  if (!plan) return plat::fail(plan.error());
  // The files the record names are lasting before the record is.
  if (auto synced = plat::sync_folder(run_fd_.get()); !synced) {
    return plat::fail(synced.error().context((work_ / run_).string()));
  }
  auto recorded = write_commit_record(work_fd_.get(), *plan, work_);
  // A record in place is the export made, even when a step after its rename failed.
  handed_over_ = recorded.in_place;
  if (!recorded) return recorded.status;
  pause_at_commit_step(1);
  auto done = carry_out_commit(output_fd_.get(), work_fd_.get(), *plan, output_, work_);
  if (!done) return plat::fail(done.error());
  if (done->outcome == CommitOutcome::Dropped) {
    handed_over_ = false;
    return plat::fail(plat::Error(fmt::format("files of this export vanished from {} before they were put in place: {}",
                                              (work_ / run_).string(), fmt::join(done->missing, ", ")),
                                  plat::ErrorKind::Io));
  }
  committed_ = true;
  return {};
}

}  // namespace tw
