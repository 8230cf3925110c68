#pragma once
// The folder a new index is built in: its target itself. The target keeps its inode, owner and mode (a
// mount point or a tenant's base folder works), nothing is written beside it, and the index comes to
// exist with its meta.json, which the builder writes last (refusing to replace one that appeared).
//
// A missing target is made, with its missing parents, as mkdir makes a folder (mode 0777 under the
// umask), each synced into its parent. Unless the builder keeps them, the folders made are removed
// again when this goes, where the builder left them empty (a lock file it took in a folder made here is
// its own to remove while it still holds the lock).

#include <filesystem>
#include <vector>

#include "quarrix/src/error/io_error.hpp"

namespace quarrix::client {

class NewIndexFolder {
 public:
  // The target as an absolute path without "." or ".." parts or a trailing separator, made when
  // missing. The file system's root is refused.
  static IoResult<NewIndexFolder> prepare(const std::filesystem::path& target);

  NewIndexFolder(NewIndexFolder&& other) noexcept;
  NewIndexFolder& operator=(NewIndexFolder&&) = delete;
  NewIndexFolder(const NewIndexFolder&) = delete;
  NewIndexFolder& operator=(const NewIndexFolder&) = delete;
  ~NewIndexFolder();

  const std::filesystem::path& path() const { return path_; }
  // Whether `prepare` made the target.
  bool created() const { return !created_.empty(); }
  // The index is in place: the folders made stay.
  void keep() { created_.clear(); }

 private:
  NewIndexFolder(std::filesystem::path path, std::vector<std::filesystem::path> created)
      : path_(std::move(path)), created_(std::move(created)) {}

  std::filesystem::path path_;
  // Innermost first.
  std::vector<std::filesystem::path> created_;
};

}  // namespace quarrix::client
