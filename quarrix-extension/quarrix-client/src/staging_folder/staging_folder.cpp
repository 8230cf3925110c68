#include "quarrix-extension/quarrix-client/src/staging_folder/staging_folder.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "quarrix/src/directory/os_file_lock.hpp"

namespace quarrix::client {

namespace fs = std::filesystem;

namespace {

constexpr const char* kStagingLock = ".quarrix-staging.lock";

IoError os_error(int err) { return IoError::from_errno(err); }

// Syncs the folder's entries to storage.
IoStatus sync_folder(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return io_fail(os_error(errno));
  const int rc = ::fsync(fd);
  const int err = errno;
  ::close(fd);
  if (rc != 0) return io_fail(os_error(err));
  return {};
}

// The target as an absolute path without "." or ".." parts or a trailing separator.
fs::path normal_target(const fs::path& target) {
  std::error_code ec;
  fs::path path = fs::absolute(target, ec).lexically_normal();
  while (path.has_relative_path() && path.filename().empty()) path = path.parent_path();
  return path;
}

// Whether `name` is "<letters>-<6 letters or digits>", the tail of a staging folder's name.
bool is_staging_tail(std::string_view name) {
  const auto dash = name.find('-');
  if (dash == 0 || dash == std::string_view::npos || name.size() != dash + 7) return false;
  for (std::size_t i = 0; i < dash; ++i) {
    if (name[i] < 'a' || name[i] > 'z') return false;
  }
  for (std::size_t i = dash + 1; i < name.size(); ++i) {
    const char c = name[i];
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

// Removes `folder` when nobody holds its lock: its builder died. A folder whose lock file is missing
// (its builder died before making it, or is about to) is locked here first; a builder that loses that
// race fails to lock and makes another folder.
void remove_if_abandoned(const fs::path& folder) {
  const fs::path lock_file = folder / kStagingLock;
  const int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return;
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  if (::fcntl(fd, F_OFD_SETLK, &fl) == 0) {
    std::error_code ec;
    fs::remove_all(folder, ec);
  }
  ::close(fd);
}

void remove_abandoned_siblings(const fs::path& target) {
  const std::string prefix = "." + target.filename().string() + ".";
  std::error_code ec;
  for (fs::directory_iterator it(target.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(prefix) || !is_staging_tail(std::string_view(name).substr(prefix.size()))) continue;
    std::error_code status_ec;
    if (!it->is_directory(status_ec) || it->is_symlink(status_ec)) continue;
    remove_if_abandoned(it->path());
  }
}

}  // namespace

IoResult<StagingFolder> StagingFolder::create(const fs::path& target_path, std::string_view purpose) {
  const fs::path target = normal_target(target_path);
  if (!target.has_relative_path()) return io_fail(IoError(IoErrorKind::InvalidInput, "an index folder cannot be the root"));
  const fs::path parent = target.parent_path();

  // The missing folders above the target, outermost last, then made outermost first.
  std::vector<fs::path> missing;
  std::error_code ec;
  for (fs::path p = parent; p.has_relative_path() && !fs::exists(fs::symlink_status(p, ec)); p = p.parent_path()) {
    missing.push_back(p);
  }
  std::vector<fs::path> created;
  auto undo_created = [&] {
    for (const fs::path& folder : created) {
      if (!fs::remove(folder, ec)) break;
    }
  };
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0755) != 0 && errno != EEXIST) {
      const int err = errno;
      undo_created();
      return io_fail(os_error(err));
    }
    created.insert(created.begin(), *it);
    if (auto synced = sync_folder(it->parent_path()); !synced) {
      undo_created();
      return io_fail(synced.error());
    }
  }

  remove_abandoned_siblings(target);

  const std::string name = "." + target.filename().string() + "." + std::string(purpose) + "-XXXXXX";
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::string pattern = (parent / name).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      const int err = errno;
      undo_created();
      return io_fail(os_error(err));
    }
    const fs::path folder(pattern);
    auto lock = acquire_os_file_lock(folder / kStagingLock, false);
    // Another writer's sweep took the folder in the moment before it was locked, and removes it.
    if (!lock || !fs::exists(folder / kStagingLock, ec)) continue;
    return StagingFolder(folder, target, std::move(created), std::move(*lock));
  }
  undo_created();
  return io_fail(IoError::other("could not lock a staging folder beside " + target.string()));
}

StagingFolder::StagingFolder(StagingFolder&& other) noexcept
    : path_(std::move(other.path_)),
      target_(std::move(other.target_)),
      created_(std::move(other.created_)),
      lock_(std::move(other.lock_)),
      published_(other.published_) {
  other.path_.clear();
  other.created_.clear();
  other.lock_.reset();
}

StagingFolder::~StagingFolder() {
  if (path_.empty() || published_) return;
  std::error_code ec;
  fs::remove_all(path_, ec);
  lock_.reset();
  for (const fs::path& folder : created_) {
    if (!fs::remove(folder, ec)) break;
  }
}

IoStatus StagingFolder::publish() {
  if (published_) return {};
  if (auto synced = sync_folder(path_); !synced) return synced;
  if (::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, target_.c_str(), RENAME_NOREPLACE) != 0) {
    int err = errno;
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(target_, ec);
    // An empty folder at the target is replaced; the rename refuses any other.
    const bool may_replace = (err == EEXIST && fs::is_directory(status)) ||
                             (err == EINVAL && (!fs::exists(status) || fs::is_directory(status)));
    if (!may_replace || ::rename(path_.c_str(), target_.c_str()) != 0) {
      if (may_replace) err = errno;
      if (err == EEXIST || err == ENOTEMPTY) {
        return io_fail(IoError(IoErrorKind::AlreadyExists, "'" + target_.string() + "' already exists"));
      }
      return io_fail(os_error(err));
    }
  }
  published_ = true;
  std::error_code ec;
  fs::remove(target_ / kStagingLock, ec);
  lock_.reset();
  return sync_folder(target_.parent_path());
}

}  // namespace quarrix::client
