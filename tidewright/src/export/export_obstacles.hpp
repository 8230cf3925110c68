#pragma once
// What stands in an export's way in its output folder, found before the export does its work and
// told all at once: entries at names the export writes that are not the earlier export's, a work
// folder the export cannot trust, a commit record it did not write. Each obstacle is one sentence
// that names what is in the way and says what to do about it.

#include <filesystem>
#include <string>
#include <vector>

#include "platform/error/error.hpp"

namespace tw {

// The files of the earlier export in the open output folder `output_fd`: manifest.json and each
// file it lists that has a name an export writes. Empty when there is no export manifest, or when
// the manifest could have been written by another account (owned by one other than this user or
// root, or writable by group or others).
std::vector<std::string> earlier_export_files(int output_fd);

// Of `names`, those at which the output folder holds an entry the export may not replace: one that
// is not among the earlier export's files `earlier`, or a folder.
std::vector<std::string> entries_in_the_way(int output_fd, const std::vector<std::string>& names,
                                            const std::vector<std::string>& earlier);

// The obstacle of the entries `names` in `output`. `no_manifest`: the folder has no export manifest,
// so an earlier export whose manifest was removed may be what is in the way.
std::string entries_in_the_way_text(int output_fd, const std::filesystem::path& output,
                                    const std::vector<std::string>& names, bool no_manifest);

// One refusal of the export into `output` listing every obstacle.
plat::Error export_refusal(const std::filesystem::path& output, const std::vector<std::string>& obstacles);

}  // namespace tw
