/*
 * Serves the files of a bundle by translating positions within a file into positions within the
 * byte source. lookup turns a path into an offset and length; get_file_handle wraps these in a
 * handle that reads on demand, while atomic_read fetches the whole file at once. Both ways of
 * reading compare the number of bytes received with the number requested. The source and the table
 * are held by shared pointers, so clones copy no file data and a handle stays usable after its
 * directory is gone.
 */
#include "quarrix-extension/quarrix-client/src/byte_source/bundle_directory.hpp"

#include "platform/text/utf8.hpp"
#include "quarrix/ownedbytes/owned_bytes.hpp"

namespace quarrix::client {
namespace {

IoError wrong_length(std::size_t got, std::uint64_t wanted) {
  return IoError::invalid_data("byte source returned " + std::to_string(got) + " bytes for a range of " +
                               std::to_string(wanted));
}

}  // namespace

std::string BundleFileHandle::debug_text() const {
  return "BundleFileHandle(offset=" + std::to_string(offset_) + ", length=" + std::to_string(length_) + ")";
}

IoResult<OwnedBytes> BundleFileHandle::read_bytes(ByteRange range) const {
  // The limit is the file's own length, not the bundle's: without it, a range past the end could
  // return bytes of a neighbouring file.
  if (range.start > range.end || range.end > length_) {
    return io_fail(IoError(IoErrorKind::InvalidInput, "range " + std::to_string(range.start) + ".." +
                                                          std::to_string(range.end) + " outside file of " +
                                                          std::to_string(length_) + " bytes"));
  }
  // For a file at offset 1000 with length 200, the range 50..80 reads 1050..1080 of the source,
  // and 150..250 has already been refused.
  auto bytes = source_->read_bytes(offset_ + range.start, offset_ + range.end);
  if (!bytes) return io_fail(bytes.error());
  if (bytes->len() != range.len()) return io_fail(wrong_length(bytes->len(), range.len()));
  return std::move(*bytes);
}

std::future<IoResult<OwnedBytes>> BundleFileHandle::read_bytes_async(ByteRange) const {
  std::promise<IoResult<OwnedBytes>> done;
  // The result is set before the future is handed out, so a caller waiting on it never blocks.
  done.set_value(io_fail(IoError(IoErrorKind::Unsupported, "Async read is not supported.")));
  return done.get_future();
}

std::unique_ptr<Directory> BundleDirectory::box_clone() const { return std::make_unique<BundleDirectory>(*this); }

std::string BundleDirectory::debug_text() const {
  return "BundleDirectory(" + std::to_string(files_->size()) + " files)";
}

tl::expected<BundleFileRange, OpenReadError> BundleDirectory::lookup(const std::filesystem::path& path) const {
  // The path's native bytes are the key as they stand, so "a//b" does not find an entry named
  // "a/b".
  const std::string& name = path.native();
  if (!plat::is_valid_utf8(name)) return tl::unexpected(OpenReadError::file_does_not_exist(path));
  const auto it = files_->find(name);
  if (it == files_->end()) return tl::unexpected(OpenReadError::file_does_not_exist(path));
  return it->second;
}

tl::expected<SharedFileHandle, OpenReadError> BundleDirectory::get_file_handle(const std::filesystem::path& path) const {
  auto range = lookup(path);
  if (!range) return tl::unexpected(range.error());
  // Nothing is read here; a failing source shows up only at the handle's first read.
  return std::make_shared<const BundleFileHandle>(source_, range->offset, range->length);
}

tl::expected<void, DeleteFileError> BundleDirectory::delete_file(const std::filesystem::path& path) const {
  // The answer is the same for every path, including names the table does hold.
  return tl::unexpected(DeleteFileError{DeleteFileError::Kind::FileDoesNotExist, path, nullptr});
}

tl::expected<bool, OpenReadError> BundleDirectory::exists(const std::filesystem::path& path) const {
  const std::string& name = path.native();
  return files_->count(plat::is_valid_utf8(name) ? name : std::string()) > 0;
}

tl::expected<WriteHandle, OpenWriteError> BundleDirectory::open_write(const std::filesystem::path& path) const {
  return tl::unexpected(OpenWriteError::file_already_exists(path));
}

tl::expected<std::vector<std::uint8_t>, OpenReadError> BundleDirectory::atomic_read(
    const std::filesystem::path& path) const {
  auto range = lookup(path);
  if (!range) return tl::unexpected(range.error());
  // An empty file asks for a range with start equal to end, which yields an empty buffer and
  // passes the length check below.
  auto bytes = source_->read_range(range->offset, range->offset + range->length);
  if (!bytes) return tl::unexpected(OpenReadError::io_error(share(bytes.error()), path));
  if (bytes->size() != range->length) {
    return tl::unexpected(OpenReadError::io_error(share(wrong_length(bytes->size(), range->length)), path));
  }
  return std::move(*bytes);
}

IoStatus BundleDirectory::atomic_write(const std::filesystem::path&, ByteSpan) const {
  return io_fail(IoError(IoErrorKind::PermissionDenied, "BundleDirectory is read-only"));
}

tl::expected<HeldLock, LockAcquireError> BundleDirectory::acquire_lock(const LockSpec&) const {
  // Granted at once to every caller, even while another holds one: the files cannot change through
  // this directory, so there is nothing to exclude.
  return HeldLock(nullptr);
}

Result<WatchRegistration> BundleDirectory::watch(WatchCallbackFn) const {
  // The registration holds an empty callback of its own; the caller's is dropped on return, as the
  // file table is fixed.
  return WatchRegistration(std::make_shared<const WatchCallbackFn>([] {}));
}

}  // namespace quarrix::client
