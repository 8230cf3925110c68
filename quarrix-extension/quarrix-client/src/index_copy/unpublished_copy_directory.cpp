/*
 * Passes directory calls through to a wrapped folder, but swaps the path of the index's meta file
 * for a hidden name, so an index writer can load and commit here before the folder shows an index.
 * Paths go through one mapping, while a request for the writer lock is answered without asking the
 * folder.
 */
#include "quarrix-extension/quarrix-client/src/index_copy/unpublished_copy_directory.hpp"

#include "quarrix-extension/quarrix-client/src/new_index_folder/unfinished_build.hpp"
#include "quarrix/common/lock_spec.hpp"
#include "quarrix/src/directory/index_path.hpp"

namespace quarrix::client {
namespace {

// Reads, writes, checks and deletes must share this mapping, or a commit would write one file and
// the next load look for another. Segment files and the managed list keep their names.
std::filesystem::path stored(const std::filesystem::path& path) {
  return is_meta_file(path) ? std::filesystem::path(std::string(kUnpublishedMetaName)) : path;
}

// Owns nothing, so dropping it leaves the real lock with its holder.
class AlreadyHeld final : public HeldLock::Guard {};

}  // namespace

// Wraps the clone again; a bare clone of the folder would let a commit write meta.json under its
// public name.
std::unique_ptr<Directory> UnpublishedCopyDirectory::box_clone() const {
  return std::make_unique<UnpublishedCopyDirectory>(folder_->box_clone());
}

tl::expected<SharedFileHandle, OpenReadError> UnpublishedCopyDirectory::get_file_handle(
    const std::filesystem::path& path) const {
  return folder_->get_file_handle(stored(path));
}

tl::expected<void, DeleteFileError> UnpublishedCopyDirectory::delete_file(const std::filesystem::path& path) const {
  return folder_->delete_file(stored(path));
}

tl::expected<bool, OpenReadError> UnpublishedCopyDirectory::exists(const std::filesystem::path& path) const {
  return folder_->exists(stored(path));
}

tl::expected<WriteHandle, OpenWriteError> UnpublishedCopyDirectory::open_write(const std::filesystem::path& path) const {
  return folder_->open_write(stored(path));
}

tl::expected<std::vector<std::uint8_t>, OpenReadError> UnpublishedCopyDirectory::atomic_read(
    const std::filesystem::path& path) const {
  return folder_->atomic_read(stored(path));
}

IoStatus UnpublishedCopyDirectory::atomic_write(const std::filesystem::path& path, ByteSpan data) const {
  return folder_->atomic_write(stored(path), data);
}

IoStatus UnpublishedCopyDirectory::atomic_create(const std::filesystem::path& path, ByteSpan data) const {
  return folder_->atomic_create(stored(path), data);
}

tl::expected<HeldLock, LockAcquireError> UnpublishedCopyDirectory::acquire_lock(const LockSpec& spec) const {
  // clone_index_without_keys holds this lock for the whole build, so the IndexWriter that deletes
  // the keys must not compete for it. Other locks, such as the meta lock, are really taken.
  if (auto key = index_path_key(spec.path); key && *key == WRITER_LOCK().path.string()) {
    return HeldLock(std::make_unique<AlreadyHeld>());
  }
  return folder_->acquire_lock(spec);
}

}  // namespace quarrix::client
