#include "tidewright/src/export/export_folder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "platform/fs/files.hpp"
#include "tidewright/src/export/export_commit.hpp"

namespace tw {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRunPrefix = "run-";
constexpr std::string_view kLockName = "lock";

plat::Error prepare_error(plat::Error cause) {
  const plat::ErrorKind kind = cause.kind();
  return plat::Error("Failed to create output directory", std::move(cause), kind);
}

plat::Error entry_error(const fs::path& path, int err) { return plat::errno_error(path.string(), err); }

// One run at a time holds the lock and removes what earlier runs left before it makes its own
// folder, so the process id tells the runs apart.
std::string run_name() { return fmt::format("{}{}", kRunPrefix, ::getpid()); }

// The output folder as given, made absolute, without "." or ".." parts or a trailing "/".
fs::path absolute_output(const fs::path& given) {
  std::error_code ec;
  fs::path output = fs::absolute(given, ec).lexically_normal();
  if (!output.has_filename() && output.has_parent_path() && output != output.root_path()) {
    output = output.parent_path();
  }
  return output;
}

// The export's own folder in the output folder, created where missing and opened; a link at its name
// is removed, never followed.
plat::Result<plat::UniqueFd> open_work_folder(int output_fd, const fs::path& work) {
  const std::string name(kExportWorkFolderName);
  for (int attempt = 0;; ++attempt) {
    if (::mkdirat(output_fd, name.c_str(), 0700) != 0 && errno != EEXIST) return plat::fail(entry_error(work, errno));
    auto folder = plat::open_folder_at(output_fd, name);
    if (folder) return folder;
    struct stat st {};
    if (attempt == 0 && ::fstatat(output_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
      if (::unlinkat(output_fd, name.c_str(), 0) != 0) return plat::fail(entry_error(work, errno));
      spdlog::warn("Removed a link at {}: the export follows no link at names of its own", work.string());
      continue;
    }
    if (errno == ENOTDIR || (::fstatat(output_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode))) {
      return plat::fail(plat::Error(fmt::format("{} is not a folder; the export keeps its work there, so move it away",
                                                work.string()),
                                    plat::ErrorKind::InvalidInput));
    }
    return plat::fail(folder.error().context(work.string()));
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

// With the lock held: finishes putting in place an export whose run ended after its commit record
// was written, then removes everything else killed runs left (run folders, a half-written record).
plat::Status finish_interrupted_runs(int output_fd, int work_fd, const fs::path& output, const fs::path& work) {
  auto record = read_commit_record(work_fd, work);
  if (!record) return plat::fail(record.error());
  if (*record) {
    if (auto done = carry_out_commit(output_fd, work_fd, **record, output); !done) {
      return plat::fail(plat::Error("could not finish putting in place the export of an interrupted run", done.error(),
                                    done.error().kind()));
    }
    spdlog::info("Finished putting in place the export of an interrupted run in {}", output.string());
  }
  for (const auto& name : entries_of(work_fd)) {
    if (name == kLockName) continue;
    if (auto removed = plat::remove_tree_at(work_fd, name); !removed) {
      spdlog::warn("Could not remove {} left by an interrupted export: {}", (work / name).string(),
                   removed.error().chain());
    } else if (name.starts_with(kRunPrefix)) {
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

plat::Result<ExportFolder> ExportFolder::begin(const fs::path& given) {
  ExportFolder folder;
  folder.output_ = absolute_output(given);
  folder.work_ = folder.output_ / kExportWorkFolderName;
  const fs::path& output = folder.output_;

  if (auto made = plat::create_dirs(output); !made) {
    return plat::fail(prepare_error(plat::Error(output.string(), made.error(), made.error().kind())));
  }
  folder.output_fd_ = plat::UniqueFd(::open(output.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.output_fd_.valid()) {
    if (errno == ENOTDIR) {
      return plat::fail(prepare_error(
          plat::Error(fmt::format("{} exists and is not a folder", output.string()), plat::ErrorKind::InvalidInput)));
    }
    return plat::fail(prepare_error(entry_error(output, errno)));
  }
  auto work = open_work_folder(folder.output_fd_.get(), folder.work_);
  if (!work) return plat::fail(prepare_error(work.error()));
  folder.work_fd_ = std::move(*work);

  auto lock = ExportLock::try_acquire(folder.work_fd_.get(), folder.work_);
  if (!lock) return plat::fail(prepare_error(lock.error()));
  if (!*lock) {
    return plat::fail(plat::Error(fmt::format("Another export into {} is running (lock {} held). Wait for it to "
                                              "finish or choose another output folder.",
                                              output.string(), (folder.work_ / kLockName).string()),
                                  plat::ErrorKind::Lock));
  }
  folder.lock_ = std::move(**lock);
  if (auto finished = finish_interrupted_runs(folder.output_fd_.get(), folder.work_fd_.get(), output, folder.work_);
      !finished) {
    return plat::fail(prepare_error(finished.error()));
  }

  folder.run_ = run_name();
  if (::mkdirat(folder.work_fd_.get(), folder.run_.c_str(), 0700) != 0) {
    return plat::fail(prepare_error(entry_error(folder.work_ / folder.run_, errno)));
  }
  auto run = plat::open_folder_at(folder.work_fd_.get(), folder.run_);
  if (!run) return plat::fail(prepare_error(run.error().context((folder.work_ / folder.run_).string())));
  folder.run_fd_ = std::move(*run);
  folder.staging_ = path_through(folder.run_fd_.get(), folder.work_ / folder.run_);
  return folder;
}

ExportFolder::~ExportFolder() {
  if (committed_ || handed_over_ || !work_fd_.valid() || run_.empty()) return;
  run_fd_ = plat::UniqueFd();
  (void)plat::remove_tree_at(work_fd_.get(), run_);
}

plat::Status ExportFolder::commit() {
  pause_at_commit_step(0);
  auto plan = plan_commit(output_fd_.get(), run_fd_.get(), run_, output_);
  if (!plan) return plat::fail(plan.error());
  if (auto recorded = write_commit_record(work_fd_.get(), *plan, work_); !recorded) return recorded;
  handed_over_ = true;
  pause_at_commit_step(1);
  if (auto done = carry_out_commit(output_fd_.get(), work_fd_.get(), *plan, output_); !done) return done;
  committed_ = true;
  return {};
}

}  // namespace tw
