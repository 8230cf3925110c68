#pragma once
// The folder directory's lock: an exclusive open-file-description lock over the whole lock file, so
// two opens exclude each other within one process as across processes. Closing the file releases
// the lock; the file stays.

#include <filesystem>

#include "quarrix/src/directory/held_lock.hpp"
#include "quarrix/src/error/companion_errors.hpp"

#include <tl/expected.hpp>

namespace quarrix {

// Opens (creating, never truncating) `full_path` and takes the lock, waiting for it when `blocking`.
// A busy lock without waiting is LockBusy; any other failure IoError.
tl::expected<HeldLock, LockAcquireError> acquire_os_file_lock(const std::filesystem::path& full_path, bool blocking);

}  // namespace quarrix
