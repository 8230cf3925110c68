#include "quarrix-extension/quarrix-client/src/new_index_folder/new_index_folder.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/fs/files.hpp"

namespace quarrix::client {

namespace fs = std::filesystem;

namespace {

// The target as the system resolves it: its folders through their links ("a/link/../idx" is in the
// parent of the link's target), its last name as given.
fs::path normal_target(const fs::path& target) {
  std::error_code ec;
  fs::path path = fs::absolute(target, ec);
  while (path.has_relative_path() && path.filename().empty()) path = path.parent_path();
  const fs::path name = path.filename();
  fs::path resolved = name == "." || name == ".." ? fs::weakly_canonical(path, ec)
                                                 : fs::weakly_canonical(path.parent_path(), ec) / name;
  // A folder that cannot be looked at is reported by the steps that use it.
  return ec ? path.lexically_normal() : resolved;
}

// Removes the folders, innermost first, while they are empty.
void remove_empty(const std::vector<fs::path>& folders) {
  for (const fs::path& folder : folders) {
    if (::rmdir(folder.c_str()) != 0) break;
  }
}

}  // namespace

IoResult<NewIndexFolder> NewIndexFolder::prepare(const fs::path& target_path) {
  const fs::path target = normal_target(target_path);
  if (!target.has_relative_path()) return io_fail(IoError(IoErrorKind::InvalidInput, "an index folder cannot be the root"));
  // The missing folders, innermost first; made outermost first.
  std::vector<fs::path> missing;
  std::error_code ec;
  for (fs::path p = target; p.has_relative_path() && !fs::exists(fs::symlink_status(p, ec)); p = p.parent_path()) {
    missing.push_back(p);
  }
  std::vector<fs::path> created;
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0777) != 0) {
      const int err = errno;
      if (err == EEXIST) continue;  // made by someone else meanwhile
      remove_empty(created);
      return io_fail(IoError::from_errno(err));
    }
    created.insert(created.begin(), *it);
    if (auto synced = plat::sync_directory(it->parent_path()); !synced) {
      remove_empty(created);
      return io_fail(IoError(IoErrorKind::Other, synced.error().message()));
    }
  }
  return NewIndexFolder(target, std::move(created));
}

NewIndexFolder::NewIndexFolder(NewIndexFolder&& other) noexcept
    : path_(std::move(other.path_)), created_(std::move(other.created_)) {
  other.created_.clear();
}

NewIndexFolder::~NewIndexFolder() { remove_empty(created_); }

}  // namespace quarrix::client
