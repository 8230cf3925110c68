#pragma once
// Turning an index pattern into the ordered list of index paths: an "s3://" location or a ".bundle"
// file as one path, a file-system pattern with `*`, `?` or `[` expanded and sorted, anything else one
// path that must exist.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarrix/src/error/quarrix_error.hpp"

namespace quarrix::client {

// The syntax error of a glob pattern, or none: a `[` whose class never closes. A backslash quotes the
// next byte; a `]` right after `[` or `[!` belongs to the class.
std::optional<std::string> glob_syntax_error(std::string_view pattern);

// InvalidArgument "index path does not exist: '{}'", "invalid glob pattern: {}" or "no indexes found
// matching '{}'".
Result<std::vector<std::filesystem::path>> resolve_index_paths(std::string_view pattern);

}  // namespace quarrix::client
