#pragma once
// The storage interface of the full-text engine: a flat namespace of files named by relative paths.
// Every directory object may be shared between threads.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "quarrix/common/file_slice.hpp"
#include "quarrix/common/lock_spec.hpp"
#include "quarrix/ownedbytes/file_read_handle.hpp"
#include "quarrix/src/directory/held_lock.hpp"
#include "quarrix/src/directory/watch_callback_list.hpp"
#include "quarrix/src/directory/write_handle.hpp"
#include "quarrix/src/error/quarrix_error.hpp"

namespace quarrix {

using AcquireLockError = LockAcquireError;

class Directory {
 public:
  virtual ~Directory() = default;

  // A new directory object over the same storage; nothing is copied.
  virtual std::unique_ptr<Directory> box_clone() const = 0;
  virtual std::string debug_text() const = 0;
  // A shared handle on the whole file.
  virtual tl::expected<SharedFileHandle, OpenReadError> get_file_handle(const std::filesystem::path& path) const = 0;
  // A slice over the whole file. Default: get_file_handle, then a slice over all of it.
  virtual tl::expected<FileSlice, OpenReadError> open_read(const std::filesystem::path& path) const;
  virtual tl::expected<void, DeleteFileError> delete_file(const std::filesystem::path& path) const = 0;
  virtual tl::expected<bool, OpenReadError> exists(const std::filesystem::path& path) const = 0;
  // A new empty file, which exists from the moment this succeeds; FileAlreadyExists when present.
  virtual tl::expected<WriteHandle, OpenWriteError> open_write(const std::filesystem::path& path) const = 0;
  // A copy of the whole file.
  virtual tl::expected<std::vector<std::uint8_t>, OpenReadError> atomic_read(
      const std::filesystem::path& path) const = 0;
  // Replaces the whole file; a reader sees the old content or the new one, never a mix. A failure
  // leaves the old content.
  virtual IoStatus atomic_write(const std::filesystem::path& path, ByteSpan data) const = 0;
  // Writes a new whole file as atomic_write does, only where nothing has the name yet: otherwise
  // AlreadyExists and the entry stays as it is. Default: exists, then atomic_write.
  virtual IoStatus atomic_create(const std::filesystem::path& path, ByteSpan data) const;
  virtual IoStatus sync_directory() const = 0;
  // Default: the lock-file protocol (exclusive creation of the lock file, 100 retries 100 ms apart
  // when blocking, the file deleted on release).
  virtual tl::expected<HeldLock, LockAcquireError> acquire_lock(const LockSpec& spec) const;
  // Registers a callback run after meta.json changes.
  virtual Result<WatchRegistration> watch(WatchCallbackFn callback) const = 0;
};

// A path refused by index_path_key, in the error shape of each operation.
OpenReadError refused_read_path(const std::filesystem::path& path, IoError error);
OpenWriteError refused_write_path(const std::filesystem::path& path, IoError error);
DeleteFileError refused_delete_path(const std::filesystem::path& path, IoError error);

}  // namespace quarrix
