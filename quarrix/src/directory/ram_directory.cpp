/*
 * Keeps files as entries of one map guarded by a reader-writer lock: lookups and existence checks
 * take it shared, changes take it exclusively. Each path is first turned into a key by
 * index_path_key, so spellings with the same key reach the same entry, and a refused path fails
 * before the lock is taken. A writer holds a copy of the directory, which shares the map, and
 * hands its bytes over through publish, the same step atomic_write uses.
 */
#include "quarrix/src/directory/ram_directory.hpp"

#include <mutex>

#include "quarrix/src/directory/index_path.hpp"

namespace quarrix {

// Collects the bytes of one file; the directory sees them only when they are published (flush or
// terminate), each publish storing a copy of everything written so far.
class RamFileWriter final : public TerminableWriter {
 public:
  RamFileWriter(std::string key, RamDirectory directory) : key_(std::move(key)), directory_(std::move(directory)) {}

  IoResult<std::size_t> write(ByteSpan data) override {
    data_.insert(data_.end(), data.begin(), data.end());
    return data.size();
  }
  // The whole buffer is handed over each time: with writes of 3 and 4 bytes and a flush after
  // each, 3 and then 7 bytes are copied, and the second buffer replaces the first.
  IoStatus flush() override {
    directory_.publish(key_, data_);
    return {};
  }
  IoStatus terminate() override { return flush(); }

 private:
  std::string key_;
  RamDirectory directory_;
  std::vector<std::uint8_t> data_;
};

RamDirectory::RamDirectory() : map_(std::make_shared<FileMap>()) {}

std::unique_ptr<Directory> RamDirectory::box_clone() const { return std::make_unique<RamDirectory>(*this); }

void RamDirectory::publish(const std::string& key, ByteSpan bytes) const {
  // The copy is made before locking, so other users of the map do not wait while a large file is
  // copied.
  FileSlice slice(OwnedBytes(std::vector<std::uint8_t>(bytes.begin(), bytes.end())));
  std::unique_lock lock(map_->mutex);
  map_->files.insert_or_assign(key, std::move(slice));
}

tl::expected<FileSlice, OpenReadError> RamDirectory::open_read(const std::filesystem::path& path) const {
  auto key = index_path_key(path);
  if (!key) return tl::unexpected(refused_read_path(path, key.error()));
  std::shared_lock lock(map_->mutex);
  auto it = map_->files.find(*key);
  if (it == map_->files.end()) return tl::unexpected(OpenReadError::file_does_not_exist(path));
  return it->second;
}

tl::expected<SharedFileHandle, OpenReadError> RamDirectory::get_file_handle(const std::filesystem::path& path) const {
  auto slice = open_read(path);
  if (!slice) return tl::unexpected(slice.error());
  return std::make_shared<const FileSlice>(std::move(*slice));
}

tl::expected<void, DeleteFileError> RamDirectory::delete_file(const std::filesystem::path& path) const {
  auto key = index_path_key(path);
  if (!key) return tl::unexpected(refused_delete_path(path, key.error()));
  std::unique_lock lock(map_->mutex);
  if (map_->files.erase(*key) == 0) {
    return tl::unexpected(DeleteFileError{DeleteFileError::Kind::FileDoesNotExist, path, nullptr});
  }
  return {};
}

tl::expected<bool, OpenReadError> RamDirectory::exists(const std::filesystem::path& path) const {
  auto key = index_path_key(path);
  if (!key) return tl::unexpected(refused_read_path(path, key.error()));
  std::shared_lock lock(map_->mutex);
  return map_->files.count(*key) > 0;
}

tl::expected<WriteHandle, OpenWriteError> RamDirectory::open_write(const std::filesystem::path& path) const {
  auto key = index_path_key(path);
  if (!key) return tl::unexpected(refused_write_path(path, key.error()));
  std::unique_lock lock(map_->mutex);
  // The check and the insertion below share one exclusive lock, so of two simultaneous opens of a
  // new name only one succeeds.
  if (map_->files.count(*key) > 0) return tl::unexpected(OpenWriteError::file_already_exists(path));
  // The empty entry makes the name exist at once; a writer dropped without a flush leaves it
  // empty.
  map_->files.emplace(*key, FileSlice::empty());
  return WriteHandle(std::make_unique<RamFileWriter>(*key, *this));
}

tl::expected<std::vector<std::uint8_t>, OpenReadError> RamDirectory::atomic_read(
    const std::filesystem::path& path) const {
  auto slice = open_read(path);
  if (!slice) return tl::unexpected(slice.error());
  auto bytes = slice->read_bytes();
  if (!bytes) return tl::unexpected(OpenReadError::io_error(share(bytes.error()), path));
  return std::vector<std::uint8_t>(bytes->as_slice().begin(), bytes->as_slice().end());
}

IoStatus RamDirectory::atomic_write(const std::filesystem::path& path, ByteSpan data) const {
  auto key = index_path_key(path);
  if (!key) return io_fail(key.error());
  // publish has released the mutex when it returns, which the lock below relies on: one thread
  // cannot lock a std::shared_mutex twice. The new bytes are stored before the callbacks are
  // started, so a callback does not run ahead of this write.
  publish(*key, data);
  if (*key == "meta.json") {
    std::unique_lock lock(map_->mutex);
    (void)map_->watchers.broadcast();  // nobody waits for the callbacks
  }
  return {};
}

Result<WatchRegistration> RamDirectory::watch(WatchCallbackFn callback) const {
  std::unique_lock lock(map_->mutex);
  return map_->watchers.subscribe(std::move(callback));
}

}  // namespace quarrix
