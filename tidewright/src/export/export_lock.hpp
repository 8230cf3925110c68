#pragma once
// The lock that lets one export at a time work in an output folder: the file "lock" in the export's
// own folder inside the output folder. It is an open-file-description lock, which the system drops
// when its holder ends, however it ends. The holder writes its process id into the file and empties
// it when it lets go; a lock file found holding an id was left by a run that ended without letting
// go, and is taken over with a log line.

#include <filesystem>
#include <optional>

#include "platform/error/error.hpp"
#include "platform/fs/folder_fd.hpp"

namespace tw {

class ExportLock {
 public:
  ExportLock() = default;
  ExportLock(ExportLock&&) noexcept = default;
  ExportLock& operator=(ExportLock&&) noexcept = default;
  // Lets go: empties the file, then closes it.
  ~ExportLock();

  // Takes the lock in the open folder `dir_fd` (shown as `shown_dir` in messages) without waiting.
  // Nothing when another run holds it. A link at the lock's name is removed, never followed.
  static plat::Result<std::optional<ExportLock>> try_acquire(int dir_fd, const std::filesystem::path& shown_dir);

 private:
  explicit ExportLock(plat::UniqueFd fd) : fd_(std::move(fd)) {}
  plat::UniqueFd fd_;
};

}  // namespace tw
