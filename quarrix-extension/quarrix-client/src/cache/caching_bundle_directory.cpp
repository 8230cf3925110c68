/*
 * Serves bundle files from local copies, fetching a file whole when no usable copy exists. A
 * request first passes cacheable; names it refuses go straight to the bundle. get_file_handle then
 * tries the shared handle map, the file on disk and the bundle, in that order, while atomic_read
 * uses just the last two. New copies are written under a temporary name and renamed into place, so
 * a reader finds a complete file or none. create must have prepared the cache directory before
 * files can be stored.
 */
#include "quarrix-extension/quarrix-client/src/cache/caching_bundle_directory.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <random>

#include "platform/text/utf8.hpp"
#include "quarrix-extension/quarrix-client/src/byte_source/local_file_source.hpp"
#include "quarrix-extension/quarrix-client/src/cache/cache_dir.hpp"
#include "quarrix/ownedbytes/owned_bytes.hpp"

namespace quarrix::client {
namespace {

// The longest file name the file system takes; longer table names are read through.
constexpr std::size_t kMaxCachedName = 255;

// Writes the whole buffer, since one write may take just a part: of 10 bytes with 4 taken, the
// next call starts at offset 4 with 6 left. An empty buffer succeeds without a call.
IoStatus write_all(int fd, const std::vector<std::uint8_t>& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      // A signal arrived before anything was written; the same part is tried again.
      if (errno == EINTR) continue;
      return io_fail(IoError::from_errno(errno));
    }
    // Without this, a write that takes nothing would repeat forever.
    if (n == 0) return io_fail(IoError::write_zero());
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// Distinguishes the temporary names of fetches within one process; the random start separates
// processes that happen to reuse a process id.
std::string next_fetch_tag() {
  static std::atomic<std::uint64_t> counter{std::random_device{}()};
  return std::to_string(::getpid()) + "." + std::to_string(counter.fetch_add(1));
}

// Ownership of fd passes to the handle, which closes it in its destructor; callers must not close
// it themselves.
SharedFileHandle cache_handle(int fd, std::uint64_t length) {
  return std::make_shared<const LocalCacheFileHandle>(fd, length);
}

}  // namespace

LocalCacheFileHandle::~LocalCacheFileHandle() { ::close(fd_); }

std::string LocalCacheFileHandle::debug_text() const {
  return "LocalCacheFileHandle(length=" + std::to_string(length_) + ")";
}

IoResult<OwnedBytes> LocalCacheFileHandle::read_bytes(ByteRange range) const {
  // Testing start against end first keeps a reversed range from reaching len(). For a file of 10
  // bytes, 4..10 and the empty 10..10 pass, while 4..11 is refused.
  if (range.start > range.end || range.end > length_) {
    return io_fail(IoError(IoErrorKind::InvalidInput, "range " + std::to_string(range.start) + ".." +
                                                          std::to_string(range.end) + " outside file of " +
                                                          std::to_string(length_) + " bytes"));
  }
  auto owner = std::make_shared<std::vector<std::uint8_t>>(range.len());
  if (auto read = read_exact_at(fd_, range.start, *owner); !read) return io_fail(read.error());
  // Taken before owner is moved from below. The move hands over the shared pointer and leaves the
  // vector's buffer where it is, so the view stays valid as long as the result holds the owner.
  const std::span<const std::uint8_t> view(owner->data(), owner->size());
  return OwnedBytes(std::shared_ptr<const std::vector<std::uint8_t>>(std::move(owner)), view);
}

std::future<IoResult<OwnedBytes>> LocalCacheFileHandle::read_bytes_async(ByteRange) const {
  // The promise is fulfilled before the future is returned, so a caller's get() does not block and
  // yields the error as a value, not as an exception.
  std::promise<IoResult<OwnedBytes>> done;
  done.set_value(io_fail(IoError(IoErrorKind::Unsupported, "Async read is not supported.")));
  return done.get_future();
}

IoResult<std::unique_ptr<CachingBundleDirectory>> CachingBundleDirectory::create(BundleDirectory inner,
                                                                                   std::string_view location,
                                                                                   std::string_view version) {
  // Exactly 16 hexadecimal digits cannot contain a slash or "..", so the version stays a single
  // directory directly below the location's own.
  if (!version.empty() &&
      (version.size() != 16 || version.find_first_not_of("0123456789abcdef") != std::string_view::npos)) {
    return io_fail(IoError(IoErrorKind::InvalidInput, "invalid object version \"" + std::string(version) + "\""));
  }
  const std::filesystem::path location_dir = source_cache_dir(location);
  const std::filesystem::path dir = version.empty() ? location_dir : location_dir / std::string(version);
  const char* chosen_base = std::getenv("QUARRIX_CACHE_DIR");
  // A variable that is set but not valid UTF-8 counts as not set.
  const bool default_base = chosen_base == nullptr || !plat::is_valid_utf8(chosen_base);
  const auto make_dirs = [&]() -> IoStatus {
    // The default base sits in the shared temporary directory: it must be ours too.
    if (default_base) {
      if (auto base = ensure_private_dir(location_dir.parent_path()); !base) return base;
    }
    // Parents are made and checked before children. Without a version, dir is location_dir itself
    // and the last call covers it.
    if (!version.empty()) {
      if (auto made = ensure_private_dir(location_dir); !made) return made;
    }
    return ensure_private_dir(dir);
  };
  // A drop of the location removes its directory, possibly while it is being made here: a directory
  // that vanished between two steps is made again.
  IoStatus made = make_dirs();
  // At most four attempts in all, the first above and three here. An error other than NotFound,
  // such as a failed ownership check, ends the loop at once.
  for (int again = 0; !made && made.error().kind() == IoErrorKind::NotFound && again < 3; ++again) made = make_dirs();
  if (!made) return io_fail(made.error());
  return std::make_unique<CachingBundleDirectory>(dir, std::move(inner), std::make_shared<HandleMap>());
}

// The clone shares the handle map, so a file opened through one is found by the other without a
// new open or fetch.
std::unique_ptr<Directory> CachingBundleDirectory::box_clone() const {
  return std::make_unique<CachingBundleDirectory>(cache_dir_, inner_, handles_);
}

std::string CachingBundleDirectory::debug_text() const {
  return "CachingBundleDirectory(cache_dir=\"" + cache_dir_.string() + "\", inner=" + inner_.debug_text() + ")";
}

// The name is later joined to cache_dir_, so it must stay one component: a slash or ".." would
// lead out of the directory, and a NUL would cut the name short at the system call.
std::optional<BundleFileRange> CachingBundleDirectory::cacheable(const std::filesystem::path& path) const {
  const std::string& name = path.native();
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.size() > kMaxCachedName || name.find('\0') != std::string::npos || !plat::is_valid_utf8(name)) {
    return std::nullopt;
  }
  const auto it = inner_.files()->find(name);
  if (it == inner_.files()->end()) return std::nullopt;
  return it->second;
}

int CachingBundleDirectory::open_cached(const std::string& name, std::uint64_t length) const {
  // O_NOFOLLOW makes the open fail when the name is a symbolic link, which then counts as a
  // missing copy.
  const int fd = ::open((cache_dir_ / name).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  // Checked on the descriptor, not the path, so the file examined is the one that will be read,
  // even if the name is replaced meanwhile. With a table length of 100, a copy of 60 bytes is
  // rejected and the caller fetches again.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != length) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// On success the caller owns the returned descriptor and must close it or hand it to a handle.
IoResult<int> CachingBundleDirectory::store(const std::string& name, const std::vector<std::uint8_t>& bytes) const {
  // ".tmp.NAME.PID.N", shortened to ".tmp.PID.N" where NAME would make it too long a file name.
  std::string tmp_name = ".tmp." + name + "." + next_fetch_tag();
  // A name of 250 bytes already gives 5 + 250 + 1 = 256 before the tag, over the limit of 255. The
  // tag alone still keeps the short form distinct.
  if (tmp_name.size() > kMaxCachedName) tmp_name = ".tmp." + next_fetch_tag();
  const std::filesystem::path tmp = cache_dir_ / tmp_name;
  // O_EXCL insists on a new file, so two fetches never write into the same one. Read access is
  // requested too because this descriptor later serves reads.
  const int fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return io_fail(IoError::from_errno(errno));
  auto fail = [&](IoError error) -> IoResult<int> {
    ::close(fd);
    ::unlink(tmp.c_str());
    return io_fail(std::move(error));
  };
  if (auto written = write_all(fd, bytes); !written) return fail(written.error());
  // The temporary file lies in the same directory, so the rename stays within one file system and
  // replaces an older copy in one step. errno is captured as the argument before fail closes and
  // unlinks, which could change it.
  if (::rename(tmp.c_str(), (cache_dir_ / name).c_str()) != 0) return fail(IoError::from_errno(errno));
  // The descriptor refers to the file, not its name, so it remains usable after the rename.
  return fd;
}

// Two threads that miss together may both fetch the file; the later insert replaces the earlier
// handle, which stays valid for whoever holds it.
tl::expected<SharedFileHandle, OpenReadError> CachingBundleDirectory::get_file_handle(
    const std::filesystem::path& path) const {
  const auto range = cacheable(path);
  if (!range) return inner_.get_file_handle(path);
  const std::string& name = path.native();
  if (auto hit = handles_->find(name)) return *hit;

  SharedFileHandle handle;
  if (const int fd = open_cached(name, range->length); fd >= 0) {
    handle = cache_handle(fd, range->length);
  } else {
    auto bytes = inner_.atomic_read(path);
    // A failed fetch leaves no handle in the map, so the next call tries again.
    if (!bytes) return tl::unexpected(bytes.error());
    if (auto stored = store(name, *bytes)) {
      handle = cache_handle(*stored, range->length);
    } else {
      // The copy could not be kept (the cache directory was dropped meanwhile, or the disk is full):
      // the fetched bytes serve this directory from memory instead.
      handle = std::make_shared<const OwnedBytes>(std::move(*bytes));
    }
  }
  // The in-memory fallback is remembered as well, so later opens through this directory or its
  // clones need no further fetch.
  handles_->insert_or_assign(name, handle);
  return handle;
}

// Neither consults nor fills the handle map; a descriptor opened here is closed before returning.
tl::expected<std::vector<std::uint8_t>, OpenReadError> CachingBundleDirectory::atomic_read(
    const std::filesystem::path& path) const {
  const auto range = cacheable(path);
  if (!range) return inner_.atomic_read(path);
  const std::string& name = path.native();
  if (const int fd = open_cached(name, range->length); fd >= 0) {
    std::vector<std::uint8_t> bytes(range->length);
    // The outcome is kept so that the descriptor is closed on success and failure alike. A read
    // error is reported, without turning to the bundle.
    const auto read = read_exact_at(fd, 0, bytes);
    ::close(fd);
    if (!read) return tl::unexpected(OpenReadError::io_error(share(read.error()), path));
    return bytes;
  }
  auto bytes = inner_.atomic_read(path);
  if (!bytes) return tl::unexpected(bytes.error());
  // Just the bytes are wanted here, so the descriptor of a stored copy is closed at once.
  if (auto stored = store(name, *bytes)) ::close(*stored);
  return bytes;
}

// Passed to the bundle alone; the local copy and any remembered handle are left as they are.
tl::expected<void, DeleteFileError> CachingBundleDirectory::delete_file(const std::filesystem::path& path) const {
  return inner_.delete_file(path);
}

// Answered by the bundle, so whether a local copy exists has no influence.
tl::expected<bool, OpenReadError> CachingBundleDirectory::exists(const std::filesystem::path& path) const {
  return inner_.exists(path);
}

tl::expected<WriteHandle, OpenWriteError> CachingBundleDirectory::open_write(const std::filesystem::path& path) const {
  return inner_.open_write(path);
}

// Refused here without asking the bundle, whatever the path or data.
IoStatus CachingBundleDirectory::atomic_write(const std::filesystem::path&, ByteSpan) const {
  return io_fail(IoError(IoErrorKind::PermissionDenied, "CachingBundleDirectory is read-only"));
}

tl::expected<HeldLock, LockAcquireError> CachingBundleDirectory::acquire_lock(const LockSpec& spec) const {
  return inner_.acquire_lock(spec);
}

Result<WatchRegistration> CachingBundleDirectory::watch(WatchCallbackFn callback) const {
  return inner_.watch(std::move(callback));
}

}  // namespace quarrix::client
