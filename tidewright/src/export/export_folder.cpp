#include "tidewright/src/export/export_folder.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <random>
#include <thread>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "platform/fs/files.hpp"
#include "tidewright/src/export/export_manifest.hpp"
#include "tidewright/src/export/materialize_analytics.hpp"

namespace tw {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kStagingPart = ".export-staging-";
constexpr std::string_view kPreviousPart = ".export-previous-";

// Test support: when set to a file path, the swap waits, with that file created, until the file is
// removed (at most a minute), so that a test can interrupt an export at that point.
constexpr const char* kSwapPauseVariable = "TIDEWRIGHT_TEST_SWAP_PAUSE";

plat::Error prepare_error(plat::Error cause) {
  const plat::ErrorKind kind = cause.kind();
  return plat::Error("Failed to create output directory", std::move(cause), kind);
}

std::string hidden_name(const fs::path& output, std::string_view part, std::string_view rest = {}) {
  return "." + output.filename().string() + std::string(part) + std::string(rest);
}

std::string run_id() {
  std::random_device random;
  return fmt::format("{}-{:08x}", ::getpid(), random());
}

bool entry_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// Removes what killed runs left beside `output`: their staging folders (whole or an earlier export
// swapped out and not yet removed), and puts back an earlier export that a run had moved aside and
// not replaced. Only called with the lock held, so no such entry belongs to a running export.
void clean_leftovers(const fs::path& output) {
  const fs::path parent = output.parent_path();
  const std::string staging_prefix = hidden_name(output, kStagingPart);
  const std::string previous_prefix = hidden_name(output, kPreviousPart);
  std::error_code ec;
  std::vector<fs::path> staging, previous;
  for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(staging_prefix)) staging.push_back(it->path());
    if (name.starts_with(previous_prefix)) previous.push_back(it->path());
  }
  for (const auto& path : previous) {
    if (!entry_exists(output) && ::rename(path.c_str(), output.c_str()) == 0) {
      spdlog::info("Put back the earlier export {} left aside by an interrupted export", output.string());
      continue;
    }
    staging.push_back(path);
  }
  for (const auto& path : staging) {
    std::error_code removed;
    fs::remove_all(path, removed);
    if (removed) spdlog::warn("Could not remove {} left by an interrupted export: {}", path.string(), removed.message());
  }
}

// Refuses an output folder that the swap would take away from under other things: the working folder
// or one holding it, and a folder holding sub-folders or special files that are not an export's.
plat::Status check_replaceable(const fs::path& output) {
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  if (!ec) {
    const auto rel = cwd.lexically_relative(output);
    if (!rel.empty() && *rel.begin() != "..") {
      return plat::fail(fmt::format("{} is the working folder or holds it; an export replaces its output folder whole, "
                                    "so give it a folder of its own",
                                    output.string()),
                        plat::ErrorKind::InvalidInput);
    }
  }
  for (fs::directory_iterator it(output, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (is_export_file_name(name)) continue;
    const auto type = it->symlink_status(ec).type();
    if (ec) break;
    if (type != fs::file_type::regular && type != fs::file_type::symlink) {
      return plat::fail(fmt::format("{} holds {}, which is not part of an export; an export replaces its output "
                                    "folder whole, so give it a folder of its own",
                                    output.string(), name),
                        plat::ErrorKind::InvalidInput);
    }
  }
  if (ec && ec != std::errc::no_such_file_or_directory) return plat::fail(plat::errno_error(ec.value()));
  return {};
}

// Links the files of the earlier output folder that are not an export's into the new one, so they
// stay where they were after the swap.
plat::Status carry_over(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  for (fs::directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (is_export_file_name(name)) continue;
    const fs::path target = to / name;
    std::error_code failed;
    if (it->is_symlink(failed)) {
      fs::copy_symlink(it->path(), target, failed);
    } else {
      fs::create_hard_link(it->path(), target, failed);
      if (failed) {
        failed.clear();
        fs::copy_file(it->path(), target, failed);
      }
    }
    if (failed) return plat::fail(plat::Error(fmt::format("Failed to keep {}", it->path().string()),
                                              plat::errno_error(failed.value())));
  }
  if (ec && ec != std::errc::no_such_file_or_directory) return plat::fail(plat::errno_error(ec.value()));
  return {};
}

void pause_for_tests() {
  const char* marker = std::getenv(kSwapPauseVariable);
  if (marker == nullptr || *marker == '\0') return;
  (void)plat::write_file(marker, "");
  for (int i = 0; i < 3000 && entry_exists(marker); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// The two folders change names in one step. Not every file system can: then the earlier one is moved
// aside and the new one put in its place, and a run ended between the two renames has the next export
// put the earlier one back.
plat::Status swap_folders(const fs::path& staging, const fs::path& output, const fs::path& aside) {
  if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, output.c_str(), RENAME_EXCHANGE) == 0) return {};
  const int err = errno;
  if (err != EINVAL && err != ENOSYS && err != ENOTSUP) return plat::fail(plat::errno_error(err));
  if (::rename(output.c_str(), aside.c_str()) != 0) return plat::fail(plat::errno_error(errno));
  if (::rename(staging.c_str(), output.c_str()) != 0) {
    const int moved = errno;
    (void)::rename(aside.c_str(), output.c_str());
    return plat::fail(plat::errno_error(moved));
  }
  // The earlier export is removed from where the exchange would have left it.
  if (::rename(aside.c_str(), staging.c_str()) != 0) {
    std::error_code ignored;
    fs::remove_all(aside, ignored);
  }
  return {};
}

}  // namespace

bool is_export_file_name(const std::string& name) {
  return name.ends_with(".parquet") || name.ends_with(".parquet.tmp") || name == kManifestFileName ||
         name == kAnalyticsScriptName;
}

plat::Result<ExportFolder> ExportFolder::begin(const fs::path& given) {
  std::error_code ec;
  fs::path output = fs::weakly_canonical(fs::absolute(given, ec), ec);
  if (ec) return plat::fail(prepare_error(plat::errno_error(ec.value())));
  if (!output.has_filename()) output = output.parent_path();
  if (!output.has_filename() || output == output.root_path()) {
    return plat::fail(prepare_error(plat::Error("the output folder cannot be the root of the file system",
                                                plat::ErrorKind::InvalidInput)));
  }
  if (auto made = plat::create_dirs(output.parent_path()); !made) return plat::fail(prepare_error(made.error()));
  const auto status = fs::status(output, ec);
  if (fs::exists(status) && !fs::is_directory(status)) {
    return plat::fail(prepare_error(plat::Error(fmt::format("{} exists and is not a folder", output.string()),
                                                plat::ErrorKind::InvalidInput)));
  }
  if (auto ok = check_replaceable(output); !ok) return plat::fail(prepare_error(ok.error()));

  const fs::path lock_path = output.parent_path() / hidden_name(output, ".export-lock");
  auto lock = plat::FileLock::try_acquire(lock_path);
  if (!lock) return plat::fail(prepare_error(lock.error()));
  if (!*lock) {
    return plat::fail(plat::Error(fmt::format("Another export into {} is running (lock {} held). Wait for it to "
                                              "finish or choose another output folder.",
                                              output.string(), lock_path.string()),
                                  plat::ErrorKind::Lock));
  }
  clean_leftovers(output);

  const fs::path staging = output.parent_path() / hidden_name(output, kStagingPart, run_id());
  if (::mkdir(staging.c_str(), 0777) != 0) return plat::fail(prepare_error(plat::errno_error(errno)));
  return ExportFolder(std::move(**lock), output, staging);
}

ExportFolder::~ExportFolder() {
  if (committed_ || staging_.empty()) return;
  std::error_code ignored;
  fs::remove_all(staging_, ignored);
}

plat::Status ExportFolder::commit() {
  struct stat earlier {};
  const bool had_output = ::stat(output_.c_str(), &earlier) == 0;
  if (had_output) {
    if (auto kept = carry_over(output_, staging_); !kept) return kept;
    (void)::chmod(staging_.c_str(), earlier.st_mode & 07777);
  }
  if (auto synced = plat::sync_directory(staging_); !synced) return synced;
  pause_for_tests();
  if (had_output) {
    const std::string run = staging_.filename().string().substr(hidden_name(output_, kStagingPart).size());
    const fs::path aside = output_.parent_path() / hidden_name(output_, kPreviousPart, run);
    if (auto swapped = swap_folders(staging_, output_, aside); !swapped) return swapped;
  } else if (::rename(staging_.c_str(), output_.c_str()) != 0) {
    return plat::fail(plat::errno_error(errno));
  }
  committed_ = true;
  (void)plat::sync_directory(output_.parent_path());
  // The earlier export, now under the staging name; a failure leaves it for the next export.
  std::error_code ignored;
  if (had_output) fs::remove_all(staging_, ignored);
  return {};
}

}  // namespace tw
