/*
 * Turns the list of managed paths into JSON text and back. Encoding refuses a path it cannot
 * represent, and decoding passes each entry through index_path_key, so the names it returns are
 * canonical and stay inside the index folder. The failures of decoding all come out as corruption
 * of the managed file, with the reader's message reshaped into a structure.
 */
#include "quarrix/src/directory/managed_paths_file.hpp"

#include <algorithm>

#include "platform/json/json_record.hpp"
#include "platform/json/json_value.hpp"
#include "platform/json/json_writer.hpp"
#include "platform/text/utf8.hpp"
#include "quarrix/src/directory/index_path.hpp"
#include "quarrix/src/error/diagnostic_form.hpp"

namespace quarrix {
namespace {

// The JSON reader's error as a structure: Error("message", line: L, column: C).
std::string json_error_diagnostic(const std::string& message) {
  const std::size_t at = message.rfind(" at line ");
  if (at != std::string::npos) {
    const std::size_t column = message.find(" column ", at + 9);
    if (column != std::string::npos) {
      return "Error(" + quoted_text(message.substr(0, at)) + ", line: " + message.substr(at + 9, column - at - 9) +
             ", column: " + message.substr(column + 8) + ")";
    }
  }
  return "Error(" + quoted_text(message) + ")";
}

QuarrixError managed_file_corrupted(std::string comment) {
  return QuarrixError(DataCorruption(std::filesystem::path(MANAGED_FILEPATH), std::move(comment)));
}

}  // namespace

IoResult<std::string> encode_managed_paths(const std::vector<std::string>& paths) {
  plat::json::SortedJson array = plat::json::SortedJson::array();
  for (const std::string& path : paths) {
    // One bad path fails the whole encoding, so no shortened list is returned.
    if (!plat::is_valid_utf8(path)) return io_fail(IoError::invalid_data("path contains invalid UTF-8 characters"));
    array.push_back(path);
  }
  return plat::json::to_compact_sorted(array) + "\n";
}

Result<std::set<std::string>> decode_managed_paths(std::string_view bytes) {
  const std::string text = plat::utf8_lossy(bytes);
  auto value = plat::json::parse(text);
  plat::Error error;
  if (value && !value->is_array()) {
    error = plat::json::invalid_type(*value, "a sequence");
  } else if (value) {
    std::set<std::string> paths;
    for (const auto& item : value->items) {
      if (!item.is_string()) {
        error = plat::json::invalid_type(item, "path string");
        break;
      }
      // Canonical keys make "a//b" and "a/b" a single entry of the set.
      auto key = index_path_key(item.text);
      if (!key) {
        return fail(managed_file_corrupted("Managed file names a path outside the index directory: " +
                                           quoted_text(item.text)));
      }
      paths.insert(*key);
    }
    // An empty message stands for "no error": the loop sets one before it breaks off at an item
    // that is not a string.
    if (error.message().empty()) return paths;
  } else {
    error = value.error();
  }
  return fail(managed_file_corrupted("Managed file cannot be deserialized: " + json_error_diagnostic(error.message()) +
                                     ". "));
}

}  // namespace quarrix
