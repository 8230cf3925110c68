#pragma once
// The directory every open index works through. On top of the directory it wraps it records every
// file the engine creates in .managed.json (for garbage collection), appends the footer to every
// file written through open_write, and strips and checks it on every read-open.

#include <memory>
#include <mutex>
#include <span>
#include <shared_mutex>
#include <string>
#include <unordered_set>

#include "quarrix/src/directory/directory.hpp"

namespace quarrix {

struct MetaInformation {
  // Canonical index path texts; two written forms of one path are one entry.
  std::unordered_set<std::string> managed_paths;
};

// The managed set shared by every clone of a managed directory.
struct SharedMetaInformation {
  std::shared_mutex lock;
  MetaInformation data;
  // Managed names a collection refused to remove and has warned about.
  std::mutex refused_mutex;
  std::unordered_set<std::string> refused_names;
};

class ManagedDirectory final : public Directory {
 public:
  // Takes the wrapped directory and loads .managed.json (missing: empty set).
  static Result<ManagedDirectory> wrap(std::unique_ptr<Directory> directory);

  // Writes .managed.json for `paths` (whole-file replacement on `directory`).
  static IoStatus save_managed_paths(const Directory& directory, const MetaInformation& meta);

  // Records one path; names starting with "." are not recorded. Rewrites .managed.json only when the
  // path is new, and syncs the directory after the first registration.
  IoStatus register_managed_file(const std::filesystem::path& path) const;
  // Records several paths with at most one rewrite of .managed.json: a writer about to create the files
  // of a segment registers them together rather than syncing the list once per file. When the rewrite
  // fails none of the paths stays recorded.
  IoStatus register_managed_files(std::span<const std::filesystem::path> paths) const;

  const std::shared_ptr<SharedMetaInformation>& meta_informations() const { return meta_; }
  const Directory& wrapped() const { return *directory_; }

  std::unique_ptr<Directory> box_clone() const override;
  std::string debug_text() const override { return debug_text(false); }
  std::string debug_text(bool multiline) const;
  tl::expected<SharedFileHandle, OpenReadError> get_file_handle(const std::filesystem::path& path) const override;
  // The body of the file without its footer, after the compatibility check.
  tl::expected<FileSlice, OpenReadError> open_read(const std::filesystem::path& path) const override;
  tl::expected<void, DeleteFileError> delete_file(const std::filesystem::path& path) const override;
  tl::expected<bool, OpenReadError> exists(const std::filesystem::path& path) const override;
  tl::expected<WriteHandle, OpenWriteError> open_write(const std::filesystem::path& path) const override;
  tl::expected<std::vector<std::uint8_t>, OpenReadError> atomic_read(const std::filesystem::path& path) const override;
  IoStatus atomic_write(const std::filesystem::path& path, ByteSpan data) const override;
  IoStatus atomic_create(const std::filesystem::path& path, ByteSpan data) const override;
  IoStatus sync_directory() const override;
  tl::expected<HeldLock, LockAcquireError> acquire_lock(const LockSpec& spec) const override;
  Result<WatchRegistration> watch(WatchCallbackFn callback) const override;

 private:
  ManagedDirectory(std::unique_ptr<Directory> directory, std::shared_ptr<SharedMetaInformation> meta)
      : directory_(std::move(directory)), meta_(std::move(meta)) {}

  std::unique_ptr<Directory> directory_;
  std::shared_ptr<SharedMetaInformation> meta_;
};

}  // namespace quarrix
