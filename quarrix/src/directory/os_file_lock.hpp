#pragma once
// The folder directory's lock: an exclusive open-file-description lock over the whole lock file, so
// two opens exclude each other within one process as across processes. Closing the file releases
// the lock; the file stays.

#include <string>

#include "quarrix/src/directory/held_lock.hpp"
#include "quarrix/src/error/companion_errors.hpp"

#include <tl/expected.hpp>

namespace quarrix {

// Opens (creating, never truncating) the lock file `name` inside the folder `dir_fd` and takes the
// lock, waiting for it when `blocking`. A link or anything but a regular file at the name is refused,
// never followed or waited on. A busy lock without waiting is LockBusy; any other failure IoError.
tl::expected<HeldLock, LockAcquireError> acquire_os_file_lock(int dir_fd, const std::string& name, bool blocking);

}  // namespace quarrix
