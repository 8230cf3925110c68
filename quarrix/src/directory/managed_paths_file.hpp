#pragma once
// .managed.json: the list of files the engine created, a compact JSON array of path strings and a
// line feed. Entries are canonical index path texts (see index_path.hpp).

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "quarrix/src/error/quarrix_error.hpp"

namespace quarrix {

inline constexpr std::string_view MANAGED_FILEPATH = ".managed.json";

// The file's bytes for a set of paths. A path that is not UTF-8 text is refused with invalid data
// "path contains invalid UTF-8 characters".
IoResult<std::string> encode_managed_paths(const std::vector<std::string>& paths);

// Reads the file's bytes (invalid UTF-8 replaced first). Anything but an array of strings, or a path
// that would name something outside the index folder, is DataCorruption in `.managed.json`.
Result<std::set<std::string>> decode_managed_paths(std::string_view bytes);

}  // namespace quarrix
