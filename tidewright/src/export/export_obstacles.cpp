/*
 * Sorts out which names in an output folder an export may write over, and words the refusal for
 * the rest. earlier_export_files turns a manifest it accepts into a list of file names,
 * entries_in_the_way holds the planned names against that list, and entries_in_the_way_text makes
 * one sentence of those left over, which export_refusal can join with other obstacles. The folder
 * is examined through the open descriptor; the path `output` serves only the wording.
 */
#include "tidewright/src/export/export_obstacles.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/fs/owner_only_writes.hpp"
#include "tidewright/src/export/export_manifest.hpp"
#include "tidewright/src/export/export_names.hpp"

namespace tw {

namespace fs = std::filesystem;

namespace {

bool contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

std::vector<std::string> earlier_export_files(int output_fd) {
  std::vector<std::string> files;
  // A manifest another account could have written is not taken as an export's: it could otherwise
  // list the user's own files as the earlier export's, for the commit to remove.
  const plat::UniqueFd manifest = open_manifest_at(output_fd);
  struct stat st {};
  // The check is made on the open descriptor, so it is about the very file that is read below,
  // even if manifest.json is replaced in the folder meanwhile. On failure no names are returned,
  // and then each existing entry counts as in the way.
  if (!manifest.valid() || ::fstat(manifest.get(), &st) != 0 ||
      !plat::check_only_owner_writes(st, std::string(kManifestFileName))) {
    return files;
  }
  const auto tables = manifest_tables_of(manifest);
  if (!tables) return files;
  files.emplace_back(kManifestFileName);
  for (const auto& table : *tables) {
    std::string name = table_file_name(table);
    // A table listed twice gives its file once, and a name the export does not write is left out
    // however the manifest lists it.
    if (is_export_file_name(name) && !contains(files, name)) files.push_back(std::move(name));
  }
  return files;
}

std::vector<std::string> entries_in_the_way(int output_fd, const std::vector<std::string>& names,
                                            const std::vector<std::string>& earlier) {
  std::vector<std::string> in_the_way;
  for (const auto& name : names) {
    struct stat st {};
    if (::fstatat(output_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // A folder is in the way even when the earlier manifest lists its name; a link counts as
    // itself, so one that leads nowhere is still found.
    if (S_ISDIR(st.st_mode) || !contains(earlier, name)) in_the_way.push_back(name);
  }
  return in_the_way;
}

std::string entries_in_the_way_text(int output_fd, const fs::path& output, const std::vector<std::string>& names,
                                    bool no_manifest) {
  std::vector<std::string> shown;
  for (const auto& name : names) {
    struct stat st {};
    const bool folder = ::fstatat(output_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    if (folder) shown.push_back(name + " (a folder)");
    else if (name == kManifestFileName) shown.push_back(name + " (not an export's manifest)");
    else shown.push_back(name);
  }
  const bool one = names.size() == 1;
  // No full stop at the end: export_refusal adds it after each obstacle.
  std::string text = fmt::format(
      "{} in {} {} at {} the export writes, and no manifest.json of an earlier export lists {}, so the export "
      "leaves {} alone: {}. Move {} away or delete {}, then export again",
      one ? "an entry" : fmt::format("{} entries", names.size()), output.string(), one ? "is" : "are",
      one ? "a name" : "names", one ? "it" : "them", one ? "it" : "them", fmt::join(shown, ", "), one ? "it" : "them",
      one ? "it" : "them");
  const bool tables = std::any_of(names.begin(), names.end(), [](const std::string& n) { return n.ends_with(".parquet"); });
  if (no_manifest && tables) {
    text += " (tables of an earlier export whose manifest.json was removed can simply be deleted)";
  }
  return text;
}

plat::Error export_refusal(const fs::path& output, const std::vector<std::string>& obstacles) {
  if (obstacles.size() == 1) {
    return plat::Error(fmt::format("The export into {} was refused: {}.", output.string(), obstacles.front()),
                       plat::ErrorKind::InvalidInput);
  }
  std::string text = fmt::format("The export into {} was refused; {} things are in its way:", output.string(),
                                 obstacles.size());
  for (const auto& obstacle : obstacles) text += "\n  - " + obstacle + ".";
  return plat::Error(text, plat::ErrorKind::InvalidInput);
}

}  // namespace tw
