#pragma once
// Work inside one open folder through its descriptor: names are looked up relative to it, never
// through a link, so a folder moved or a name swapped for a link cannot send the work elsewhere.

#include <string>
#include <string_view>

#include "platform/error/error.hpp"

namespace plat {

// A descriptor closed when it goes out of scope.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

// Opens the folder `name` inside `dir_fd`, refusing a link (the error of a link is ELOOP).
Result<UniqueFd> open_folder_at(int dir_fd, const std::string& name);

// Removes `name` inside `dir_fd` and, for a folder, everything in it; links are removed, never
// followed. A missing name is no error. An entry that cannot be removed does not stop the removal of
// the others; the first failure, naming the entry below `name`, is returned at the end.
Status remove_tree_at(int dir_fd, const std::string& name);

// Flushes the entries of the open folder to disk.
Status sync_folder(int dir_fd);

// Whether `name` is one plain entry name: not empty, ".", ".." and holding no "/" or NUL byte.
bool is_single_name(std::string_view name);

}  // namespace plat
