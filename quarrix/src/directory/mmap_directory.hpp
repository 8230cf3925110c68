#pragma once
// The directory over a folder: files are read through read-only memory mappings shared by all
// readers of a file (a cache of weak references), written through plain file handles, replaced
// through a temporary file and a rename, locked with operating-system locks, and meta.json changes
// are noticed by a polling watcher thread started by the first watch.
//
// Every name is looked up from a descriptor of the folder taken at open, never through a link: a file
// of the index is a regular file reached without following one (opened non-blocking, so a pipe or a
// device at a name fails the open rather than stall it), and only a plain name directly in the folder
// can be deleted.

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/fs/folder_fd.hpp"
#include "quarrix/src/directory/directory.hpp"
#include "quarrix/src/directory/meta_file_watcher.hpp"

namespace quarrix {

class MmapDirectory final : public Directory {
 public:
  // Opens an existing folder; nothing is read, written or started.
  static tl::expected<MmapDirectory, OpenDirectoryError> open(const std::filesystem::path& folder);

  const std::filesystem::path& root() const { return inner_->root; }
  // Entries of the mapping cache, dead ones included.
  std::size_t mapping_cache_size() const;

  std::unique_ptr<Directory> box_clone() const override;
  // "MmapDirectory(" + quoted root + ")"
  std::string debug_text() const override;
  tl::expected<SharedFileHandle, OpenReadError> get_file_handle(const std::filesystem::path& path) const override;
  tl::expected<void, DeleteFileError> delete_file(const std::filesystem::path& path) const override;
  tl::expected<bool, OpenReadError> exists(const std::filesystem::path& path) const override;
  tl::expected<WriteHandle, OpenWriteError> open_write(const std::filesystem::path& path) const override;
  // At most kMaxWholeIndexFileBytes.
  tl::expected<std::vector<std::uint8_t>, OpenReadError> atomic_read(const std::filesystem::path& path) const override;
  // Temporary file ".tmp" + 6 random letters or digits beside the target, synced, renamed over the
  // target, then the folder synced. When that sync fails the old file is put back and the sync's
  // error returned; only if it cannot be put back does the call succeed, with a warning on standard
  // error that the replacement's durability is unconfirmed.
  IoStatus atomic_write(const std::filesystem::path& path, ByteSpan data) const override;
  // As atomic_write, the rename refusing an existing entry.
  IoStatus atomic_create(const std::filesystem::path& path, ByteSpan data) const override;
  // Syncs the folder's entries to storage.
  IoStatus sync_directory() const override;
  tl::expected<HeldLock, LockAcquireError> acquire_lock(const LockSpec& spec) const override;
  Result<WatchRegistration> watch(WatchCallbackFn callback) const override;

 private:
  struct FileMapping;
  struct Inner {
    Inner(std::filesystem::path root_folder, plat::UniqueFd folder)
        : root(std::move(root_folder)), root_fd(std::move(folder)), watcher(root / "meta.json") {}
    std::filesystem::path root;
    plat::UniqueFd root_fd;
    std::mutex cache_mutex;
    std::map<std::string, std::weak_ptr<const FileMapping>> mapping_cache;
    MetaFileWatcher watcher;
  };

  explicit MmapDirectory(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}

  IoStatus write_whole(const std::filesystem::path& path, ByteSpan data, bool replace) const;

  std::shared_ptr<Inner> inner_;
};

}  // namespace quarrix
