/*
 * Builds the default operations of a directory on its virtual primitives. Opening for reading
 * wraps the shared handle in a slice, and creating a new whole file asks exists before it calls
 * atomic_write. The default lock is the mere existence of a file: open_write creates it
 * exclusively, and the guard inside the returned HeldLock deletes it.
 */
#include "quarrix/src/directory/directory.hpp"

#include <chrono>
#include <thread>

namespace quarrix {
namespace {

// The default lock: deletes the lock file through the kept directory clone, errors ignored.
class LockFileGuard final : public HeldLock::Guard {
 public:
  // Owns its directory object, so the release does not depend on the one that acquire_lock was
  // called on still being alive.
  LockFileGuard(std::unique_ptr<Directory> directory, std::filesystem::path path)
      : directory_(std::move(directory)), path_(std::move(path)) {}
  ~LockFileGuard() override { (void)directory_->delete_file(path_); }

 private:
  std::unique_ptr<Directory> directory_;
  std::filesystem::path path_;
};

}  // namespace

tl::expected<FileSlice, OpenReadError> Directory::open_read(const std::filesystem::path& path) const {
  auto handle = get_file_handle(path);
  if (!handle) return tl::unexpected(handle.error());
  return FileSlice(std::move(*handle));
}

IoStatus Directory::atomic_create(const std::filesystem::path& path, ByteSpan data) const {
  auto present = exists(path);
  if (!present) {
    // The read error may carry no I/O error; its text is then wrapped in a new one, so the caller
    // still learns the cause.
    const SharedIoError& io = present.error().io();
    return io_fail(io ? *io : IoError::other(present.error().text()));
  }
  if (*present) return io_fail(IoError(IoErrorKind::AlreadyExists, "'" + path.string() + "' already exists"));
  return atomic_write(path, data);
}

tl::expected<HeldLock, LockAcquireError> Directory::acquire_lock(const LockSpec& spec) const {
  auto clone = box_clone();
  // Blocking makes up to 101 attempts with 100 pauses of 100 ms, about 10 seconds; non-blocking
  // makes one.
  int retries = spec.blocking ? 100 : 0;
  for (;;) {
    auto handle = open_write(spec.path);
    if (handle) {
      if (auto st = handle->flush(); !st) return tl::unexpected(LockAcquireError::io_error(share(st.error())));
      // The write handle goes away on return while the file stays, and that is what keeps others
      // out.
      return HeldLock(std::make_unique<LockFileGuard>(std::move(clone), spec.path));
    }
    if (handle.error().kind() == OpenWriteError::Kind::FileAlreadyExists) {
      if (retries > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        --retries;
        continue;
      }
      return tl::unexpected(LockAcquireError::lock_busy());
    }
    // Any failure other than an existing file ends the attempt at once, even when blocking.
    return tl::unexpected(LockAcquireError::io_error(handle.error().io()));
  }
}

OpenReadError refused_read_path(const std::filesystem::path& path, IoError error) {
  return OpenReadError::io_error(share(std::move(error)), path);
}

OpenWriteError refused_write_path(const std::filesystem::path& path, IoError error) {
  return OpenWriteError::io_error(share(std::move(error)), path);
}

DeleteFileError refused_delete_path(const std::filesystem::path& path, IoError error) {
  return DeleteFileError{DeleteFileError::Kind::IoError, path, share(std::move(error))};
}

}  // namespace quarrix
