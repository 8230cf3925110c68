/*
 * Decides whether a folder can take a new index and, on request, removes what an unfinished build
 * left there. Both public functions run the same look_at, which checks for meta.json, reads the
 * managed list, and then judges each directory entry. Deletion starts after all entries have
 * passed, so a foreign entry found late still leaves the folder as it was. The work goes through
 * one open descriptor, so it stays on the same folder even if its path is renamed meanwhile.
 */
#include "quarrix-extension/quarrix-client/src/new_index_folder/unfinished_build.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <set>
#include <string>
#include <vector>

#include "platform/fs/folder_fd.hpp"
#include "quarrix/common/lock_spec.hpp"
#include "quarrix/src/directory/index_file_open.hpp"
#include "quarrix/src/directory/index_path.hpp"
#include "quarrix/src/directory/managed_paths_file.hpp"
#include "quarrix/src/directory/removable_files.hpp"

namespace quarrix::client {

namespace {

// ".tmp" and 6 letters or digits, the temporary file of a whole-file replacement, or that with ".prev".
bool temporary_file_name(std::string_view name) {
  // ".tmpAb12Cd.prev" is cut to ".tmpAb12Cd", whose 10 characters are the 4 of ".tmp" and 6 more.
  if (name.ends_with(".prev")) name.remove_suffix(5);
  if (name.size() != 10 || !name.starts_with(".tmp")) return false;
  for (const char c : name.substr(4)) {
    // isalnum is undefined for negative values other than EOF, which a plain char may hold, hence
    // the cast.
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

bool regular_file_at(int dir_fd, const std::string& name) {
  struct stat st {};
  return ::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

IoResult<FolderContent> look_at(const std::filesystem::path& folder, bool clear) {
  const int opened = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (opened < 0) return io_fail(IoError::from_errno(errno));
  const plat::UniqueFd dir(opened);
  struct stat st {};
  if (::fstatat(dir.get(), META_FILE_NAME().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return FolderContent::Index;

  const std::string managed_list(MANAGED_FILEPATH);
  std::set<std::string> listed;
  bool has_list = false;
  if (auto bytes = read_whole_index_file(dir.get(), managed_list.c_str())) {
    auto names = decode_managed_paths(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    if (!names) return FolderContent::Foreign;
    listed = std::move(*names);
    has_list = true;
  } else if (bytes.error().kind() != IoErrorKind::NotFound) {
    // A list that exists but cannot be read or decoded proves nothing about the other files, so
    // the folder counts as foreign; a missing list just leaves `listed` empty.
    return FolderContent::Foreign;
  }

  std::vector<std::string> names;
  {
    // closedir closes the descriptor it was given, so the listing gets a duplicate and `dir` stays
    // usable for the checks and removals below.
    DIR* listing = ::fdopendir(::dup(dir.get()));
    if (listing == nullptr) return io_fail(IoError::from_errno(errno));
    while (const dirent* entry = ::readdir(listing)) names.emplace_back(entry->d_name);
    ::closedir(listing);
  }
  // Names of the builders' own shapes are theirs only where a builder provably worked: it takes the
  // writer lock (whose file stays when it is killed) before it writes anything, and lists its files.
  const bool builder_was_here = has_list || regular_file_at(dir.get(), WRITER_LOCK().path);
  std::vector<std::string> leftovers;
  for (const std::string& name : names) {
    if (name == "." || name == ".." || name == managed_list) continue;
    if (name == WRITER_LOCK().path || name == META_LOCK().path) continue;
    const bool own = (builder_was_here && (name == kUnpublishedMetaName || temporary_file_name(name))) ||
                     (listed.contains(name) && is_removable_index_file(name));
    // A link or folder under one of the builders' names is foreign too.
    if (!own || !regular_file_at(dir.get(), name)) return FolderContent::Foreign;
    leftovers.push_back(name);
  }
  // The list goes last: if a removal fails before it, the list still names the files that remain,
  // and a later call can recognise them.
  if (has_list) leftovers.push_back(managed_list);
  if (leftovers.empty() || !clear) return FolderContent::Clear;
  for (const std::string& name : leftovers) {
    // A file that is already gone is as good as removed.
    if (::unlinkat(dir.get(), name.c_str(), 0) != 0 && errno != ENOENT) return io_fail(IoError::from_errno(errno));
  }
  // Syncing the folder makes the removals durable before it is reported clear.
  if (::fsync(dir.get()) != 0) return io_fail(IoError::from_errno(errno));
  return FolderContent::Clear;
}

}  // namespace

IoResult<FolderContent> inspect_new_index_folder(const std::filesystem::path& folder) { return look_at(folder, false); }

IoResult<FolderContent> clear_unfinished_build(const std::filesystem::path& folder) { return look_at(folder, true); }

}  // namespace quarrix::client
