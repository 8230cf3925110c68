/*
 * Serves index files from a folder on disk. Paths become canonical keys, and apart from plain
 * deletes they are resolved by locate, which walks down from the open root descriptor folder by
 * folder without following links. Reads through handles share memory mappings held in a weak cache
 * under cache_mutex, and whole-file writes go to a temporary name that is then renamed into place.
 * Copies share one inner_, and with it the root descriptor, the cache and the watcher.
 */
#include "quarrix/src/directory/mmap_directory.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>

#include "platform/fs/rename_into_place.hpp"
#include "quarrix/src/directory/disk_file_writer.hpp"
#include "quarrix/src/directory/index_file_open.hpp"
#include "quarrix/src/directory/index_path.hpp"
#include "quarrix/src/directory/os_file_lock.hpp"
#include "quarrix/src/directory/unconfirmed_rename.hpp"
#include "quarrix/src/error/diagnostic_form.hpp"

namespace quarrix {

// Owns one mapping and unmaps it when the last holder lets go. A copy would unmap the same range
// twice, so copying is disabled.
struct MmapDirectory::FileMapping {
  FileMapping(void* address, std::size_t length) : addr(address), len(length) {}
  FileMapping(const FileMapping&) = delete;
  FileMapping& operator=(const FileMapping&) = delete;
  ~FileMapping() { ::munmap(addr, len); }
  void* addr;
  std::size_t len;
};

namespace {

// Closes its descriptor on every way out of a scope; -1 means it owns nothing.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Gives up ownership, so the caller can close the descriptor itself and check the result without
  // a second close in the destructor.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// Keeps the kind of the cause, so callers that branch on it still can, and only extends the text.
IoError at_path(const IoError& cause, const std::filesystem::path& path) {
  return IoError(cause.kind(), cause.text() + " at path " + path_diagnostic(path));
}

// ".tmp" followed by 6 characters from A-Z, a-z, 0-9.
std::string temporary_name(std::mt19937_64& rng) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  // Both bounds are included: 0 to 61 covers the 62 characters and leaves out the terminating NUL
  // at index 62.
  std::uniform_int_distribution<int> pick(0, 61);
  std::string name = ".tmp";
  for (int i = 0; i < 6; ++i) name += kAlphabet[pick(rng)];
  return name;
}

// One generator per thread, so drawing names needs no lock.
std::mt19937_64& temporary_name_rng() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return rng;
}

// write may take only part of the data. If 4 of 10 bytes are accepted, the next round starts at
// byte 4 with 6 left. Empty data succeeds without a call.
IoStatus write_all_fd(int fd, ByteSpan data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return io_fail(IoError::from_errno(errno));
    }
    // Without this check a write that accepts nothing would repeat forever.
    if (n == 0) return io_fail(IoError::write_zero());
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

// The folder that holds a key's last component, reached from the root without following a link, and
// that component.
struct Located {
  plat::UniqueFd owned;
  // Borrowed: either the root descriptor or the one in owned. It is valid only while this object,
  // and the root, are alive.
  int folder = -1;
  std::string name;
};

// For "a/b/c" it opens "a" from the root and "b" from "a", and returns "c" as the name without
// checking that it exists. A key with no '/' skips the loop and keeps the root as its folder.
IoResult<Located> locate(int root_fd, const std::string& key) {
  Located out;
  out.folder = root_fd;
  std::size_t start = 0;
  for (std::size_t slash = key.find('/'); slash != std::string::npos; slash = key.find('/', start)) {
    const std::string part = key.substr(start, slash - start);
    const int fd = ::openat(out.folder, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      // These errors mean the part is a link or a plain file. A missing folder keeps its own error
      // kind, which callers read as a missing file.
      if (errno == ELOOP || errno == ENOTDIR) {
        return io_fail(IoError(IoErrorKind::InvalidInput, "'" + part + "' is not a folder of the index"));
      }
      return io_fail(IoError::from_errno(errno));
    }
    // Replaces the parent's descriptor only now, since openat above still needed it.
    out.owned = plat::UniqueFd(fd);
    out.folder = fd;
    start = slash + 1;
  }
  out.name = key.substr(start);
  return out;
}


}  // namespace

tl::expected<MmapDirectory, OpenDirectoryError> MmapDirectory::open(const std::filesystem::path& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return tl::unexpected(OpenDirectoryError::does_not_exist(folder));
  std::error_code ec;
  std::filesystem::path root = std::filesystem::canonical(folder, ec);
  if (ec) {
    // A folder that may be used but whose path cannot be resolved is taken under the name given.
    if (ec.value() == EPERM && ::stat(folder.c_str(), &st) == 0) {
      root = folder;
    } else {
      return tl::unexpected(OpenDirectoryError::io_error(share(IoError::from_errno(ec.value())), folder));
    }
  }
  if (!std::filesystem::is_directory(root, ec)) return tl::unexpected(OpenDirectoryError::not_a_directory(folder));
  // Later lookups start from this descriptor, so they stay in the same folder even if its path is
  // renamed.
  const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return tl::unexpected(OpenDirectoryError::io_error(share(IoError::from_errno(errno)), folder));
  return MmapDirectory(std::make_shared<Inner>(std::move(root), plat::UniqueFd(fd)));
}

// Counts expired entries too; get_file_handle drops one only when the same file is asked for
// again.
std::size_t MmapDirectory::mapping_cache_size() const {
  std::lock_guard lock(inner_->cache_mutex);
  return inner_->mapping_cache.size();
}

std::unique_ptr<Directory> MmapDirectory::box_clone() const { return std::make_unique<MmapDirectory>(*this); }

std::string MmapDirectory::debug_text() const { return "MmapDirectory(" + path_diagnostic(inner_->root) + ")"; }

tl::expected<SharedFileHandle, OpenReadError> MmapDirectory::get_file_handle(const std::filesystem::path& path) const {
  auto key = index_path_key(path);
  if (!key) return tl::unexpected(refused_read_path(path, key.error()));
  const std::filesystem::path full = inner_->root / *key;
  const auto fail_io = [&](IoError error) {
    return tl::unexpected(OpenReadError::io_error(share(std::move(error)), full));
  };

  // Held through the open and the mmap, so two threads asking for one file end up with one
  // mapping.
  std::lock_guard lock(inner_->cache_mutex);
  auto& cache = inner_->mapping_cache;
  if (auto it = cache.find(full.native()); it != cache.end()) {
    // The cache holds weak references and keeps no mapping alive. The returned bytes hold the
    // shared one, so it lasts as long as any reader.
    if (auto mapping = it->second.lock()) {
      const auto* bytes = static_cast<const std::uint8_t*>(mapping->addr);
      return std::make_shared<const OwnedBytes>(mapping, std::span(bytes, mapping->len));
    }
    // The last reader is gone and the range is already unmapped, so the file is opened and mapped
    // anew.
    cache.erase(it);
  }
  auto located = locate(inner_->root_fd.get(), *key);
  if (!located) {
    if (located.error().kind() == IoErrorKind::NotFound) return tl::unexpected(OpenReadError::file_does_not_exist(full));
    return fail_io(located.error());
  }
  auto opened = open_index_file(located->folder, located->name.c_str());
  if (!opened) {
    if (opened.error().kind() == IoErrorKind::NotFound) return tl::unexpected(OpenReadError::file_does_not_exist(full));
    return fail_io(opened.error());
  }
  // The descriptor is closed on return; a mapping stays valid without it.
  Fd fd(*opened);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail_io(IoError::from_errno(errno));
  const auto length = static_cast<std::size_t>(st.st_size);
  // mmap refuses a length of zero, so an empty file gets empty bytes and no cache entry.
  if (length == 0) return std::make_shared<const OwnedBytes>();
  void* addr = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, fd.get(), 0);
  if (addr == MAP_FAILED) return fail_io(IoError::from_errno(errno));
  auto mapping = std::make_shared<const FileMapping>(addr, length);
  cache[full.native()] = mapping;
  return std::make_shared<const OwnedBytes>(mapping, std::span(static_cast<const std::uint8_t*>(addr), length));
}

tl::expected<void, DeleteFileError> MmapDirectory::delete_file(const std::filesystem::path& path) const {
  auto key = index_path_key(path);
  if (!key) return tl::unexpected(refused_delete_path(path, key.error()));
  // The key goes to unlinkat as it is, without the walk in locate, so a key with folders is
  // refused rather than resolved through possible links.
  if (!plat::is_single_name(*key)) {
    return tl::unexpected(refused_delete_path(
        path, IoError(IoErrorKind::InvalidInput, "only a file directly in the index folder can be deleted")));
  }
  // With flags 0 this removes a file or a link itself, not the link's target, and fails on a
  // folder.
  if (::unlinkat(inner_->root_fd.get(), key->c_str(), 0) != 0) {
    if (errno == ENOENT) return tl::unexpected(DeleteFileError{DeleteFileError::Kind::FileDoesNotExist, path, nullptr});
    return tl::unexpected(DeleteFileError{DeleteFileError::Kind::IoError, path, share(IoError::from_errno(errno))});
  }
  return {};
}

tl::expected<bool, OpenReadError> MmapDirectory::exists(const std::filesystem::path& path) const {
  auto key = index_path_key(path);
  if (!key) return tl::unexpected(refused_read_path(path, key.error()));
  auto located = locate(inner_->root_fd.get(), *key);
  if (!located) {
    // A missing folder on the way means the file is missing too, not that the check failed.
    if (located.error().kind() == IoErrorKind::NotFound) return false;
    return tl::unexpected(OpenReadError::io_error(share(located.error()), path));
  }
  struct stat st {};
  // The link itself is examined, so a link whose target is gone still counts as present.
  if (::fstatat(located->folder, located->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return true;
  if (errno == ENOENT) return false;
  if (errno == EACCES || errno == EPERM) return true;  // present but not accessible to us
  return tl::unexpected(OpenReadError::io_error(share(IoError::from_errno(errno)), path));
}

tl::expected<WriteHandle, OpenWriteError> MmapDirectory::open_write(const std::filesystem::path& path) const {
  auto key = index_path_key(path);
  if (!key) return tl::unexpected(refused_write_path(path, key.error()));
  auto located = locate(inner_->root_fd.get(), *key);
  if (!located) return tl::unexpected(OpenWriteError::io_error(share(located.error()), path));
  // O_EXCL never follows a link at the name: it finds the name taken.
  const int fd = ::openat(located->folder, located->name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (errno == EEXIST) return tl::unexpected(OpenWriteError::file_already_exists(path));
    return tl::unexpected(OpenWriteError::io_error(share(IoError::from_errno(errno)), path));
  }
  // Nothing here closes the descriptor; it belongs to the writer from now on.
  return WriteHandle(std::make_unique<DiskFileWriter>(fd));
}

tl::expected<std::vector<std::uint8_t>, OpenReadError> MmapDirectory::atomic_read(
    const std::filesystem::path& path) const {
  auto key = index_path_key(path);
  if (!key) return tl::unexpected(refused_read_path(path, key.error()));
  auto located = locate(inner_->root_fd.get(), *key);
  // A failed locate is folded into the same result, so a missing folder and a missing file are
  // both reported as a file that does not exist.
  auto content = located ? read_whole_index_file(located->folder, located->name.c_str())
                         : IoResult<std::vector<std::uint8_t>>(io_fail(located.error()));
  if (!content) {
    if (content.error().kind() == IoErrorKind::NotFound) return tl::unexpected(OpenReadError::file_does_not_exist(path));
    return tl::unexpected(OpenReadError::io_error(share(content.error()), path));
  }
  return std::move(*content);
}

// Writes the data under a temporary name in the target's own folder, which keeps the rename within
// one file system, then moves it to the final name. A reader of that name sees the old content or
// the new, not a part. located has to live to the end, because folder may be its descriptor.
IoStatus MmapDirectory::write_whole(const std::filesystem::path& path, ByteSpan data, bool replace) const {
  auto key = index_path_key(path);
  if (!key) return io_fail(key.error());
  const std::filesystem::path full = inner_->root / *key;
  auto located = locate(inner_->root_fd.get(), *key);
  if (!located) return io_fail(at_path(located.error(), full));
  const int folder = located->folder;

  constexpr int kMaxAttempts = 65536;
  std::mt19937_64& rng = temporary_name_rng();
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < kMaxAttempts && fd < 0; ++attempt) {
    // After three taken names the generator is reseeded, so one that repeats the sequence of
    // another process gets away from it.
    if (attempt == 3) rng.seed(std::random_device{}());
    tmp = temporary_name(rng);
    fd = ::openat(folder, tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    // Only a taken name is worth another try; other errors, such as a missing permission, would
    // come back each time.
    if (fd < 0 && errno != EEXIST && errno != EADDRINUSE) {
      return io_fail(at_path(IoError::from_errno(errno), full.parent_path() / tmp));
    }
  }
  if (fd < 0) {
    return io_fail(at_path(IoError(IoErrorKind::AlreadyExists, "too many temporary files exist"), full.parent_path()));
  }
  Fd file(fd);
  // For failures before the rename: removes the temporary file so that it does not stay behind in
  // the folder.
  const auto discard = [&](IoError error) {
    ::unlinkat(folder, tmp.c_str(), 0);
    return io_fail(std::move(error));
  };
  if (auto st = write_all_fd(file.get(), data); !st) return discard(at_path(st.error(), full.parent_path() / tmp));
  // The data must be on disk before the rename; otherwise a crash could leave the final name
  // pointing at incomplete content.
  if (::fsync(file.get()) != 0) return discard(IoError::from_errno(errno));
  // release comes before the result is known, so the descriptor is not closed again even when
  // close reports an error.
  if (::close(file.release()) != 0) return discard(IoError::from_errno(errno));
  const auto placed = plat::rename_into_place(folder, tmp, located->name,
                                              replace ? plat::PlaceMode::Replace : plat::PlaceMode::CreateNew);
  // In create mode a taken name is an expected outcome and gets its own error kind.
  if (placed.error == EEXIST && !replace) {
    return io_fail(IoError(IoErrorKind::AlreadyExists, path_diagnostic(full) + " already exists"));
  }
  if (placed.error != 0) return io_fail(IoError::from_errno(placed.error));
  // The file is already in place, so a sync that could not be confirmed is a warning and the call
  // still succeeds.
  if (placed.unconfirmed_sync_error != 0) warn_unconfirmed_rename(full, placed.unconfirmed_sync_error);
  return {};
}

IoStatus MmapDirectory::atomic_write(const std::filesystem::path& path, ByteSpan data) const {
  return write_whole(path, data, true);
}

// Fails with AlreadyExists when the name is taken and leaves that file as it was.
IoStatus MmapDirectory::atomic_create(const std::filesystem::path& path, ByteSpan data) const {
  return write_whole(path, data, false);
}

IoStatus MmapDirectory::sync_directory() const {
  // Some file systems cannot sync a folder and answer EINVAL, which counts as success. Only the
  // root folder is synced, not folders below it.
  if (::fsync(inner_->root_fd.get()) != 0 && errno != EINVAL) return io_fail(IoError::from_errno(errno));
  return {};
}

tl::expected<HeldLock, LockAcquireError> MmapDirectory::acquire_lock(const LockSpec& spec) const {
  auto key = index_path_key(spec.path);
  if (!key) return tl::unexpected(LockAcquireError::io_error(share(key.error())));
  auto located = locate(inner_->root_fd.get(), *key);
  if (!located) return tl::unexpected(LockAcquireError::io_error(share(located.error())));
  // The folder descriptor in located is only lent for this call and goes away on return.
  return acquire_os_file_lock(located->folder, located->name, spec.blocking);
}

Result<WatchRegistration> MmapDirectory::watch(WatchCallbackFn callback) const {
  // The watcher lives in inner_, so copies of this directory share one polling thread.
  return inner_->watcher.watch(std::move(callback));
}

}  // namespace quarrix
