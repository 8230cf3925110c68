#include "platform/fs/rename_into_place.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>

namespace plat {
namespace {

int sync_errno(int dir_fd) {
  // A folder that cannot be synced at all (EINVAL) has nothing to make durable.
  if (::fsync(dir_fd) == 0 || errno == EINVAL) return 0;
  return errno;
}

// Whether a hard link failed because the file system has none (the old file then cannot be kept).
bool links_unsupported(int err) { return err == EPERM || err == EOPNOTSUPP || err == EMLINK || err == ENOTSUP; }

}  // namespace

PlaceOutcome rename_into_place(int dir_fd, const std::string& prepared, const std::string& name, PlaceMode mode) {
  const auto abandon = [&](int err) {
    ::unlinkat(dir_fd, prepared.c_str(), 0);
    return PlaceOutcome{err, 0};
  };
  // The old file under a second name, to be put back when the sync after the rename fails.
  const std::string kept = prepared + ".prev";
  bool have_kept = false;
  bool had_old = true;
  if (mode == PlaceMode::Replace) {
    if (::linkat(dir_fd, name.c_str(), dir_fd, kept.c_str(), 0) == 0) {
      have_kept = true;
    } else if (errno == ENOENT) {
      had_old = false;
    } else if (!links_unsupported(errno)) {
      return abandon(errno);
    }
  } else {
    had_old = false;
  }
  const int renamed = mode == PlaceMode::CreateNew
                          ? ::renameat2(dir_fd, prepared.c_str(), dir_fd, name.c_str(), RENAME_NOREPLACE)
                          : ::renameat(dir_fd, prepared.c_str(), dir_fd, name.c_str());
  if (renamed != 0) {
    const int err = errno;
    if (have_kept) ::unlinkat(dir_fd, kept.c_str(), 0);
    return abandon(err);
  }
  const int sync_error = sync_errno(dir_fd);
  if (sync_error == 0) {
    if (have_kept) ::unlinkat(dir_fd, kept.c_str(), 0);
    return {};
  }
  // Undo: the old file back under its name, or the new name gone when there was none.
  bool undone = false;
  if (have_kept) {
    undone = ::renameat(dir_fd, kept.c_str(), dir_fd, name.c_str()) == 0;
  } else if (!had_old) {
    undone = ::unlinkat(dir_fd, name.c_str(), 0) == 0;
  }
  if (!undone) {
    if (have_kept) ::unlinkat(dir_fd, kept.c_str(), 0);
    return PlaceOutcome{0, sync_error};
  }
  (void)sync_errno(dir_fd);
  return PlaceOutcome{sync_error, 0};
}

}  // namespace plat
