#pragma once
// A read-only directory over a bundle that keeps a local copy of every file it serves: the first open
// of a file fetches it whole from the bundle into the location's cache directory, later opens (in this
// process or a later one) read the local copy. Only file-table names of one plain component are
// cached; any other name is read straight through the bundle. A cached copy whose size differs from
// the file-table entry is fetched again. A copy that cannot be written (the location's cache was
// dropped while this directory fetched, or the disk is full) is not an error: the fetched bytes serve
// the file from memory.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "platform/concurrent/sharded_map.hpp"
#include "quarrix-extension/quarrix-client/src/byte_source/bundle_directory.hpp"

namespace quarrix::client {

// One cache file, read with positional reads; the descriptor is closed with the last reference.
class LocalCacheFileHandle final : public FileReadHandle {
 public:
  LocalCacheFileHandle(int fd, std::uint64_t length) : fd_(fd), length_(length) {}
  LocalCacheFileHandle(const LocalCacheFileHandle&) = delete;
  LocalCacheFileHandle& operator=(const LocalCacheFileHandle&) = delete;
  ~LocalCacheFileHandle() override;

  std::size_t len() const override { return length_; }
  // LocalCacheFileHandle(length=L)
  std::string debug_text() const override;
  // A range outside the file is refused (invalid input).
  IoResult<OwnedBytes> read_bytes(ByteRange range) const override;
  // Fails at once: unsupported, "Async read is not supported.".
  std::future<IoResult<OwnedBytes>> read_bytes_async(ByteRange range) const override;

 private:
  int fd_;
  std::uint64_t length_;
};

class CachingBundleDirectory final : public Directory {
 public:
  using HandleMap = plat::ShardedMap<std::string, SharedFileHandle>;

  // Creates (0700) and checks the cache directory of `location` (source_cache_dir), and below it the
  // directory of `version` when one is given (16 lower-case hexadecimal digits: one object version at
  // one endpoint under one key id), which then holds the copies; when the base is the default one in
  // the temporary directory, the base is checked too. A directory that cannot be made, or is a
  // symbolic link, foreign or writable by others, is an I/O error naming it (one that vanishes while it
  // is made, under a drop of the location, is made again); a version of another form is refused
  // (invalid input).
  static IoResult<std::unique_ptr<CachingBundleDirectory>> create(BundleDirectory inner, std::string_view location,
                                                                  std::string_view version = {});

  CachingBundleDirectory(std::filesystem::path cache_dir, BundleDirectory inner, std::shared_ptr<HandleMap> handles)
      : cache_dir_(std::move(cache_dir)), inner_(std::move(inner)), handles_(std::move(handles)) {}

  const std::filesystem::path& cache_dir() const { return cache_dir_; }

  std::unique_ptr<Directory> box_clone() const override;
  // CachingBundleDirectory(cache_dir="…", inner=BundleDirectory(N files))
  std::string debug_text() const override;
  tl::expected<SharedFileHandle, OpenReadError> get_file_handle(const std::filesystem::path& path) const override;
  tl::expected<void, DeleteFileError> delete_file(const std::filesystem::path& path) const override;
  tl::expected<bool, OpenReadError> exists(const std::filesystem::path& path) const override;
  tl::expected<WriteHandle, OpenWriteError> open_write(const std::filesystem::path& path) const override;
  // A cache file that cannot be written is ignored here: the fetched bytes are returned.
  tl::expected<std::vector<std::uint8_t>, OpenReadError> atomic_read(
      const std::filesystem::path& path) const override;
  // Permission denied, "CachingBundleDirectory is read-only".
  IoStatus atomic_write(const std::filesystem::path& path, ByteSpan data) const override;
  IoStatus sync_directory() const override { return {}; }
  tl::expected<HeldLock, LockAcquireError> acquire_lock(const LockSpec& spec) const override;
  Result<WatchRegistration> watch(WatchCallbackFn callback) const override;

 private:
  // The file-table entry of `path` when it may be cached: a name of one plain component present in
  // the table.
  std::optional<BundleFileRange> cacheable(const std::filesystem::path& path) const;
  // The descriptor of a usable cache copy of `name` (a regular file of `length` bytes), or -1.
  int open_cached(const std::string& name, std::uint64_t length) const;
  // Writes `bytes` under a fresh temporary name and renames it to `name`; the returned descriptor
  // (read-write) refers to the renamed file. The temporary file is removed on failure.
  IoResult<int> store(const std::string& name, const std::vector<std::uint8_t>& bytes) const;

  std::filesystem::path cache_dir_;
  BundleDirectory inner_;
  std::shared_ptr<HandleMap> handles_;
};

}  // namespace quarrix::client
