#pragma once
// What an unfinished build of a new index may leave in its folder (a writer killed or failed before it
// wrote meta.json), and clearing it so that the folder can take a new index again. Only what is
// provably the builders' own goes; a folder holding anything else is left as it is.

#include <filesystem>
#include <string_view>

#include "quarrix/src/error/io_error.hpp"

namespace quarrix::client {

// The name under which a copy keeps its meta.json while it is built; a rename to meta.json publishes it.
inline constexpr std::string_view kUnpublishedMetaName = ".quarrix-unpublished-meta.json";

enum class FolderContent {
  // Nothing but lock files (any leftovers were removed).
  Clear,
  // meta.json is there: an index, left untouched.
  Index,
  // Something that is no builder's: left untouched, leftovers included.
  Foreign,
};

// What the folder holds, as clear_unfinished_build would find it; nothing is changed.
IoResult<FolderContent> inspect_new_index_folder(const std::filesystem::path& folder);

// Looks at the folder and, unless it holds meta.json or anything foreign, removes the leftovers of an
// unfinished build: the files its managed list (.managed.json) names that a writer may remove
// (removable_files.hpp), the managed list, a copy's unpublished meta.json, and temporary files of
// whole-file replacement (".tmp" and 6 letters or digits, ".prev" appended for a kept old file); those
// last two only where the managed list or the writer lock file shows that a builder worked there. Lock
// files stay. Entries are looked at and removed through the folder's descriptor, never through a link.
IoResult<FolderContent> clear_unfinished_build(const std::filesystem::path& folder);

}  // namespace quarrix::client
