#pragma once
// A read-only engine directory over one index bundle: every file is a range of the bundle's byte
// source, found through the footer's file table. Names are matched byte for byte (no case folding,
// no path normalisation). Every write, delete and create is refused; the lock guards nothing and the
// change notification never fires.

#include "quarrix-extension/quarrix-client/src/byte_source/bundle_footer.hpp"
#include "quarrix/src/directory/directory.hpp"

namespace quarrix::client {

// One file of a bundle: `length` bytes of `source` from `offset`.
class BundleFileHandle final : public FileReadHandle {
 public:
  BundleFileHandle(SharedByteSource source, std::uint64_t offset, std::uint64_t length)
      : source_(std::move(source)), offset_(offset), length_(length) {}

  std::size_t len() const override { return length_; }
  // BundleFileHandle(offset=O, length=L)
  std::string debug_text() const override;
  // A range outside the file is refused (invalid input), and so is a source buffer of the wrong length
  // (invalid data).
  IoResult<OwnedBytes> read_bytes(ByteRange range) const override;
  // Fails at once: unsupported, "Async read is not supported.".
  std::future<IoResult<OwnedBytes>> read_bytes_async(ByteRange range) const override;

 private:
  SharedByteSource source_;
  std::uint64_t offset_;
  std::uint64_t length_;
};

class BundleDirectory final : public Directory {
 public:
  BundleDirectory(SharedByteSource source, SharedBundleFileTable files)
      : source_(std::move(source)), files_(std::move(files)) {}
  explicit BundleDirectory(OpenedBundle bundle) : BundleDirectory(std::move(bundle.source), std::move(bundle.files)) {}

  const SharedByteSource& source() const { return source_; }
  const SharedBundleFileTable& files() const { return files_; }

  std::unique_ptr<Directory> box_clone() const override;
  // BundleDirectory(N files)
  std::string debug_text() const override;
  tl::expected<SharedFileHandle, OpenReadError> get_file_handle(const std::filesystem::path& path) const override;
  tl::expected<void, DeleteFileError> delete_file(const std::filesystem::path& path) const override;
  tl::expected<bool, OpenReadError> exists(const std::filesystem::path& path) const override;
  tl::expected<WriteHandle, OpenWriteError> open_write(const std::filesystem::path& path) const override;
  tl::expected<std::vector<std::uint8_t>, OpenReadError> atomic_read(const std::filesystem::path& path) const override;
  // Permission denied, "BundleDirectory is read-only".
  IoStatus atomic_write(const std::filesystem::path& path, ByteSpan data) const override;
  IoStatus sync_directory() const override { return {}; }
  tl::expected<HeldLock, LockAcquireError> acquire_lock(const LockSpec& spec) const override;
  Result<WatchRegistration> watch(WatchCallbackFn callback) const override;

 private:
  // The range of the file named by `path`, or FileDoesNotExist (also for a path that is not UTF-8).
  tl::expected<BundleFileRange, OpenReadError> lookup(const std::filesystem::path& path) const;

  SharedByteSource source_;
  SharedBundleFileTable files_;
};

}  // namespace quarrix::client
