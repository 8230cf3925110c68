/*
 * Removes folder trees and syncs folders relative to an already open descriptor. Deletion
 * recurses: each level opens the subfolder without following links, lists it, and passes that
 * descriptor down as the base for its entries. `UniqueFd` holds each level's descriptor open until
 * its entries are done.
 */
#include "platform/fs/folder_fd.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace plat {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    // The descriptor held so far is closed first, or it would leak; `release` leaves `other` at
    // -1, so its destructor closes nothing.
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

Result<UniqueFd> open_folder_at(int dir_fd, const std::string& name) {
  const int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(errno_error(errno));
  return UniqueFd(fd);
}

Status remove_tree_at(int dir_fd, const std::string& name) {
  if (::unlinkat(dir_fd, name.c_str(), 0) == 0 || errno == ENOENT) return {};
  // EISDIR or EPERM is how unlinking a folder fails; only then is it opened as one.
  if (errno != EISDIR && errno != EPERM) return fail(errno_error(errno));
  auto folder = open_folder_at(dir_fd, name);
  if (!folder) return folder.error().kind() == ErrorKind::NotFound ? Status{} : fail(folder.error());
  // The listing is taken whole before removing, so removals do not disturb it.
  std::vector<std::string> names;
  {
    // `closedir` closes the descriptor it was given, so the listing gets a duplicate and `folder`
    // stays usable for the removals below.
    DIR* listing = ::fdopendir(::dup(folder->get()));
    if (listing == nullptr) return fail(errno_error(errno));
    while (const dirent* entry = ::readdir(listing)) {
      const std::string entry_name = entry->d_name;
      if (entry_name != "." && entry_name != "..") names.push_back(entry_name);
    }
    ::closedir(listing);
  }
  // One entry that cannot be removed does not keep the others: the first failure is reported once
  // every entry has been tried.
  Status outcome;
  for (const auto& entry : names) {
    if (auto removed = remove_tree_at(folder->get(), entry); !removed && outcome) {
      outcome = fail(removed.error().context(entry));
    }
  }
  // A folder with entries left cannot be removed; returning here keeps the entry's own error
  // instead of a "not empty" one.
  if (!outcome) return outcome;
  if (::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return fail(errno_error(errno));
  return {};
}

Status sync_folder(int dir_fd) {
  if (::fsync(dir_fd) != 0) return fail(errno_error(errno));
  return {};
}

bool is_single_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace plat
