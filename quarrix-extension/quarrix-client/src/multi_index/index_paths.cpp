/*
 * Sorts a pattern into one of three kinds and returns the paths it stands for. Remote locations
 * and bundles pass through without a look at the file system, patterns with wildcards are checked
 * for syntax and then expanded, and the rest must exist as written. A success holds at least one
 * path.
 */
#include "quarrix-extension/quarrix-client/src/multi_index/index_paths.hpp"

#include <glob.h>

#include <algorithm>
#include <system_error>

namespace quarrix::client {
namespace {

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }
bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// glob(3) takes a NUL-terminated pattern; a pattern holding NUL matches nothing on any file system.
Result<std::vector<std::filesystem::path>> expand(std::string_view pattern) {
  std::vector<std::filesystem::path> out;
  if (pattern.find('\0') == std::string_view::npos) {
    const std::string text(pattern);
    glob_t matches{};
    // No GLOB_ERR: a folder that cannot be read while matching is passed over.
    const int rc = ::glob(text.c_str(), GLOB_NOSORT, nullptr, &matches);
    if (rc == 0) {
      for (std::size_t i = 0; i < matches.gl_pathc; ++i) out.emplace_back(matches.gl_pathv[i]);
    }
    ::globfree(&matches);
    // Thrown only after the matches are freed. Other glob failures leave the list empty and are
    // reported as no match.
    if (rc == GLOB_NOSPACE) throw std::bad_alloc();
  }
  if (out.empty()) {
    return fail(QuarrixError::invalid_argument("no indexes found matching '" + std::string(pattern) + "'"));
  }
  // Component by component, as path comparison does.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

std::optional<std::string> glob_syntax_error(std::string_view pattern) {
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '\\') {
      ++i;
      continue;
    }
    if (pattern[i] != '[') continue;
    std::size_t j = i + 1;
    if (j < pattern.size() && pattern[j] == '!') ++j;
    // A `]` in first place is a member, so in "[]a]" the class closes at byte 3, not at byte 1. In
    // "a[b" the scan reaches the end and reports byte 1.
    if (j < pattern.size() && pattern[j] == ']') ++j;
    while (j < pattern.size() && pattern[j] != ']') ++j;
    if (j >= pattern.size()) {
      return "unclosed character class starting at byte " + std::to_string(i) + " of '" + std::string(pattern) + "'";
    }
    i = j;
  }
  return std::nullopt;
}

Result<std::vector<std::filesystem::path>> resolve_index_paths(std::string_view pattern) {
  // Tested before the wildcards, so a `*` in such a pattern is kept as it is.
  if (starts_with(pattern, "s3://") || ends_with(pattern, ".bundle")) {
    return std::vector<std::filesystem::path>{std::filesystem::path(std::string(pattern))};
  }
  if (pattern.find_first_of("*?[") != std::string_view::npos) {
    if (auto error = glob_syntax_error(pattern)) {
      return fail(QuarrixError::invalid_argument("invalid glob pattern: " + *error));
    }
    return expand(pattern);
  }
  std::error_code ec;
  const std::filesystem::path path{std::string(pattern)};
  // The error-code overload makes a failed lookup count as absent instead of throwing.
  if (pattern.empty() || pattern.find('\0') != std::string_view::npos || !std::filesystem::exists(path, ec)) {
    return fail(QuarrixError::invalid_argument("index path does not exist: '" + std::string(pattern) + "'"));
  }
  return std::vector<std::filesystem::path>{path};
}

}  // namespace quarrix::client
