#pragma once
// An exclusive lock on a file, held while the object lives. Built on open-file-description locks, so
// two opens in one process exclude each other just as two processes do; the system drops the lock
// when the holder ends, so a crashed holder leaves no stale lock.

#include <filesystem>
#include <optional>

#include "platform/error/error.hpp"

namespace plat {

class FileLock {
 public:
  FileLock() = default;
  FileLock(FileLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  bool held() const { return fd_ >= 0; }
  void release();

  // Opens (creating, not truncating) `path` and takes the lock without waiting. Returns the lock,
  // nothing when another holder has it, or an error for any other failure.
  static Result<std::optional<FileLock>> try_acquire(const std::filesystem::path& path);

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace plat
