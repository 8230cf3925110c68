#pragma once
// The directory a copy of an index is built through before it is published: the folder's own
// directory, with meta.json kept under the hidden name kUnpublishedMetaName (so no reader of the folder
// sees an index until the copy renames it into place) and the writer lock taken as already held (the
// copy holds the folder's lock for its whole build, its own index writer working under it).

#include <memory>

#include "quarrix/src/directory/directory.hpp"

namespace quarrix::client {

class UnpublishedCopyDirectory final : public Directory {
 public:
  explicit UnpublishedCopyDirectory(std::unique_ptr<Directory> folder) : folder_(std::move(folder)) {}

  std::unique_ptr<Directory> box_clone() const override;
  std::string debug_text() const override { return "UnpublishedCopyDirectory(" + folder_->debug_text() + ")"; }
  tl::expected<SharedFileHandle, OpenReadError> get_file_handle(const std::filesystem::path& path) const override;
  tl::expected<void, DeleteFileError> delete_file(const std::filesystem::path& path) const override;
  tl::expected<bool, OpenReadError> exists(const std::filesystem::path& path) const override;
  tl::expected<WriteHandle, OpenWriteError> open_write(const std::filesystem::path& path) const override;
  tl::expected<std::vector<std::uint8_t>, OpenReadError> atomic_read(const std::filesystem::path& path) const override;
  IoStatus atomic_write(const std::filesystem::path& path, ByteSpan data) const override;
  IoStatus atomic_create(const std::filesystem::path& path, ByteSpan data) const override;
  IoStatus sync_directory() const override { return folder_->sync_directory(); }
  tl::expected<HeldLock, LockAcquireError> acquire_lock(const LockSpec& spec) const override;
  Result<WatchRegistration> watch(WatchCallbackFn callback) const override { return folder_->watch(std::move(callback)); }

 private:
  std::unique_ptr<Directory> folder_;
};

}  // namespace quarrix::client
