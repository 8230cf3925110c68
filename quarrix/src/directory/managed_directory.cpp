/*
 * Puts a bookkeeping layer over another Directory. Loading fills a set of names that clones share
 * through meta_, and the write calls add their name to it, with the list file rewritten, before
 * the wrapped directory creates anything. Opened reads and writes go through the footer code while
 * the atomic calls move raw bytes, so a file has to be read by the route that wrote it. Once
 * loaded, the set is used under meta_->lock; deletes, existence checks, locks and watches go
 * straight to the wrapped directory.
 */
#include "quarrix/src/directory/managed_directory.hpp"

#include <algorithm>
#include <mutex>

#include "quarrix/src/directory/footer.hpp"
#include "quarrix/src/directory/index_path.hpp"
#include "quarrix/src/directory/managed_paths_file.hpp"
#include "quarrix/src/error/diagnostic_form.hpp"

namespace quarrix {

// A list file that does not exist counts as an empty set. Other read failures, and a list that
// does not decode, stop the wrap, since going on with an empty set would let the next registration
// overwrite the list with fewer names.
Result<ManagedDirectory> ManagedDirectory::wrap(std::unique_ptr<Directory> directory) {
  auto meta = std::make_shared<SharedMetaInformation>();
  auto bytes = directory->atomic_read(std::filesystem::path(MANAGED_FILEPATH));
  if (bytes) {
    auto paths = decode_managed_paths(
        std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    if (!paths) return fail(paths.error());
    meta->data.managed_paths.insert(paths->begin(), paths->end());
  } else if (bytes.error().kind() == OpenReadError::Kind::IncompatibleIndex) {
    return fail(QuarrixError(*bytes.error().incompatibility()));
  } else if (bytes.error().kind() != OpenReadError::Kind::FileDoesNotExist) {
    return fail(QuarrixError(bytes.error()));
  }
  return ManagedDirectory(std::move(directory), std::move(meta));
}

// Takes no lock itself: both registering methods call it while holding meta_->lock exclusively, so
// the lists are written in the order the set changed. Sorting gives equal sets the same file.
IoStatus ManagedDirectory::save_managed_paths(const Directory& directory, const MetaInformation& meta) {
  std::vector<std::string> paths(meta.managed_paths.begin(), meta.managed_paths.end());
  std::sort(paths.begin(), paths.end());
  auto text = encode_managed_paths(paths);
  if (!text) return io_fail(text.error());
  return directory.atomic_write(std::filesystem::path(MANAGED_FILEPATH), as_bytes_of(*text));
}

IoStatus ManagedDirectory::register_managed_file(const std::filesystem::path& path) const {
  auto key = index_path_key(path);
  if (!key) return io_fail(key.error());
  if (key->front() == '.') return {};
  std::unique_lock lock(meta_->lock);
  // A name that is already recorded ends here without a write, so replacing a known file again and
  // again costs no list update.
  if (!meta_->data.managed_paths.insert(*key).second) return {};
  if (auto st = save_managed_paths(*directory_, meta_->data); !st) return st;
  // A size of 1 means the set was empty before, so the list file may have just come into being and
  // its folder entry still needs syncing.
  if (meta_->data.managed_paths.size() <= 1) return directory_->sync_directory();
  return {};
}

IoStatus ManagedDirectory::register_managed_files(std::span<const std::filesystem::path> paths) const {
  std::vector<std::string> keys;
  // The paths are all checked before the lock is taken, so one refused path ends the call with
  // nothing recorded.
  for (const std::filesystem::path& path : paths) {
    auto key = index_path_key(path);
    if (!key) return io_fail(key.error());
    if (key->front() != '.') keys.push_back(std::move(*key));
  }
  if (keys.empty()) return {};
  std::unique_lock lock(meta_->lock);
  std::vector<std::string> added;
  for (std::string& key : keys) {
    // Only names this call put in go to added, so the rollback below leaves older entries alone.
    // With "a" known, the paths "a", "b//c" and "b/c" leave just "b/c" in added.
    if (meta_->data.managed_paths.insert(key).second) added.push_back(std::move(key));
  }
  if (added.empty()) return {};
  if (auto st = save_managed_paths(*directory_, meta_->data); !st) {
    // Unlike a single registration, a failed batch keeps none of its paths: each file's own registration
    // then fails (or succeeds) as if the batch had not been tried.
    for (const std::string& key : added) meta_->data.managed_paths.erase(key);
    return st;
  }
  // Equal sizes mean the set was empty before: 3 names added to none gives 3 == 3 and a sync,
  // added to 5 gives 8 and no sync.
  if (meta_->data.managed_paths.size() == added.size()) return directory_->sync_directory();
  return {};
}

// The clone gets its own wrapped directory but the same meta_, so a file registered through one is
// known to the other.
std::unique_ptr<Directory> ManagedDirectory::box_clone() const {
  return std::unique_ptr<Directory>(new ManagedDirectory(directory_->box_clone(), meta_));
}

std::string ManagedDirectory::debug_text(bool multiline) const {
  std::string data;
  {
    // Only tries the lock, so printing does not wait for a registration that is busy writing the
    // list.
    std::shared_lock lock(meta_->lock, std::try_to_lock);
    if (lock.owns_lock()) {
      std::vector<std::string> paths(meta_->data.managed_paths.begin(), meta_->data.managed_paths.end());
      std::sort(paths.begin(), paths.end());
      std::string set = "{";
      for (std::size_t i = 0; i < paths.size(); ++i) set += (i > 0 ? ", " : "") + quoted_text(paths[i]);
      set += "}";
      data = struct_diagnostic("MetaInformation", {{"managed_paths", set}}, multiline);
    } else {
      data = "<locked>";
    }
  }
  const std::string meta = struct_diagnostic("RwLock", {{"data", data}, {"poisoned", "false"}}, multiline);
  return struct_diagnostic("ManagedDirectory", {{"directory", directory_->debug_text()}, {"meta_informations", meta}},
                           multiline);
}

tl::expected<SharedFileHandle, OpenReadError> ManagedDirectory::get_file_handle(
    const std::filesystem::path& path) const {
  auto body = open_read_with_footer(*directory_, path);
  if (!body) return tl::unexpected(body.error());
  return std::make_shared<const FileSlice>(std::move(*body));
}

tl::expected<FileSlice, OpenReadError> ManagedDirectory::open_read(const std::filesystem::path& path) const {
  return open_read_with_footer(*directory_, path);
}

// The name stays in the managed set; deleting here does not rewrite the list.
tl::expected<void, DeleteFileError> ManagedDirectory::delete_file(const std::filesystem::path& path) const {
  return directory_->delete_file(path);
}

tl::expected<bool, OpenReadError> ManagedDirectory::exists(const std::filesystem::path& path) const {
  return directory_->exists(path);
}

tl::expected<WriteHandle, OpenWriteError> ManagedDirectory::open_write(const std::filesystem::path& path) const {
  // Registering comes first so that a stop between the two steps leaves a listed name without a
  // file, not a file the list does not know.
  if (auto st = register_managed_file(path); !st) {
    return tl::unexpected(OpenWriteError::io_error(share(st.error()), path));
  }
  auto handle = directory_->open_write(path);
  if (!handle) return tl::unexpected(handle.error());
  auto inner = handle->into_inner();
  if (!inner) return tl::unexpected(OpenWriteError::io_error(share(inner.error()), path));
  return WriteHandle(std::make_unique<FooterWriter>(std::move(*inner)));
}

tl::expected<std::vector<std::uint8_t>, OpenReadError> ManagedDirectory::atomic_read(
    const std::filesystem::path& path) const {
  return directory_->atomic_read(path);
}

IoStatus ManagedDirectory::atomic_write(const std::filesystem::path& path, ByteSpan data) const {
  if (auto st = register_managed_file(path); !st) return st;
  return directory_->atomic_write(path, data);
}

IoStatus ManagedDirectory::atomic_create(const std::filesystem::path& path, ByteSpan data) const {
  if (auto st = register_managed_file(path); !st) return st;
  return directory_->atomic_create(path, data);
}

IoStatus ManagedDirectory::sync_directory() const { return directory_->sync_directory(); }

tl::expected<HeldLock, LockAcquireError> ManagedDirectory::acquire_lock(const LockSpec& spec) const {
  return directory_->acquire_lock(spec);
}

Result<WatchRegistration> ManagedDirectory::watch(WatchCallbackFn callback) const {
  return directory_->watch(std::move(callback));
}

}  // namespace quarrix
