#pragma once
// Building blocks of the error values' text and diagnostic forms: quoting of texts and paths, and the
// layout of variants with unnamed payloads or named fields, on one line or on several.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarrix {

// Every error value offers the same three operations.
class ErrorValue {
 public:
  virtual ~ErrorValue() = default;
  // The message shown to users and written to logs.
  virtual std::string text() const = 0;
  // The structural rendering used in nested messages and for debugging.
  virtual std::string diagnostic(bool multiline = false) const = 0;
  // The inner error value this one wraps, if any.
  virtual const ErrorValue* cause() const { return nullptr; }
};

// The text in double quotes; `"` and `\` escaped by a backslash, tab, CR, LF and NUL as \t \r \n \0,
// other characters that are not printable as \u{hex}. Ill-formed UTF-8 shows as U+FFFD.
std::string quoted_text(std::string_view text);

// A path's characters as they are (ill-formed UTF-8 replaced by U+FFFD).
std::string path_text(const std::filesystem::path& path);
// The path as a quoted text.
inline std::string path_diagnostic(const std::filesystem::path& path) { return quoted_text(path_text(path)); }

// "None" or "Some(" + value + ")".
std::string optional_diagnostic(const std::optional<std::string>& rendered, bool multiline);

// `Name(a, b)`, or the multi-line form with each payload on its own indented line.
std::string tuple_diagnostic(std::string_view name, const std::vector<std::string>& payloads, bool multiline);

// `Name { a: x, b: y }`, or the multi-line form with each field on its own indented line.
std::string struct_diagnostic(std::string_view name,
                              const std::vector<std::pair<std::string_view, std::string>>& fields,
                              bool multiline);

}  // namespace quarrix
