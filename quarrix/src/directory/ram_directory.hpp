#pragma once
// The in-memory directory: every file is an immutable shared buffer in a map from path to FileSlice.
// Copies of a RamDirectory share the map. Writing a file stores a new buffer, so slices handed out
// earlier keep the bytes they had.

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

#include "quarrix/src/directory/directory.hpp"

namespace quarrix {

class RamDirectory final : public Directory {
 public:
  RamDirectory();

  std::unique_ptr<Directory> box_clone() const override;
  std::string debug_text() const override { return "RamDirectory"; }
  tl::expected<SharedFileHandle, OpenReadError> get_file_handle(const std::filesystem::path& path) const override;
  tl::expected<FileSlice, OpenReadError> open_read(const std::filesystem::path& path) const override;
  tl::expected<void, DeleteFileError> delete_file(const std::filesystem::path& path) const override;
  tl::expected<bool, OpenReadError> exists(const std::filesystem::path& path) const override;
  tl::expected<WriteHandle, OpenWriteError> open_write(const std::filesystem::path& path) const override;
  tl::expected<std::vector<std::uint8_t>, OpenReadError> atomic_read(const std::filesystem::path& path) const override;
  // Replaces the file; for meta.json, then runs the watch callbacks without waiting for them.
  IoStatus atomic_write(const std::filesystem::path& path, ByteSpan data) const override;
  IoStatus sync_directory() const override { return {}; }
  Result<WatchRegistration> watch(WatchCallbackFn callback) const override;

 private:
  friend class RamFileWriter;

  struct FileMap {
    std::shared_mutex mutex;
    std::map<std::string, FileSlice> files;
    WatchCallbackList watchers;
  };

  // Stores a new buffer with `bytes` under `key`, replacing or re-creating the file.
  void publish(const std::string& key, ByteSpan bytes) const;

  std::shared_ptr<FileMap> map_;
};

}  // namespace quarrix
