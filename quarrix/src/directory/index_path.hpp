#pragma once
// Names of index files. A file is named by a relative path; two paths name the same file when their
// components are equal ('/' and '\' both separate, repeated and trailing separators are ignored, a
// '.' component is dropped except at the very start). A name that could reach outside the index
// folder (absolute, a root or drive component, '..', a NUL byte) is refused by every directory.

#include <filesystem>
#include <string>

#include "quarrix/src/error/io_error.hpp"

namespace quarrix {

// The canonical text of a relative index path, components joined by '/', or an invalid-input error.
IoResult<std::string> index_path_key(const std::filesystem::path& path);

// The index metadata file, "meta.json".
const std::filesystem::path& META_FILE_NAME();

// Whether `path` names META_FILE_NAME.
bool is_meta_file(const std::filesystem::path& path);

}  // namespace quarrix
