#pragma once
// The one rule for what a writer of an index may remove from its folder: a plain name directly in the
// folder of one of the engine's own file kinds, the component files of a segment ("<32 hex digits>."
// followed by "idx", "pos", "fast", "fieldnorm", "term" or "store") and its deletes ("<32 hex digits>.
// <opstamp>.del"). Any other name is never removed, wherever it comes from: the managed list is read
// from disk and may name anything, links and sub-folders included.

#include <string>
#include <string_view>

#include "quarrix/src/directory/directory.hpp"

namespace quarrix {

bool is_removable_index_file(std::string_view name);

// Deletes `name` from the folder of `directory` (which the directory does through the folder's own
// descriptor) when the rule allows it; otherwise nothing is touched and the error is an IoError of
// kind InvalidInput naming it.
tl::expected<void, DeleteFileError> remove_index_file(const Directory& directory, const std::string& name);

}  // namespace quarrix
