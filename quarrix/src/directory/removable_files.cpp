/*
 * Checks a file name character by character against the accepted forms and passes it on to the
 * directory's delete_file only when it matches one.
 */
#include "quarrix/src/directory/removable_files.hpp"

#include <array>

#include "quarrix/src/error/diagnostic_form.hpp"

namespace quarrix {
namespace {

constexpr std::size_t kIdDigits = 32;
// As many digits as the largest unsigned 64-bit number has; the value itself is not checked.
constexpr std::size_t kMaxOpstampDigits = 20;

bool lower_hex(std::string_view text) {
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool decimal(std::string_view text) {
  if (text.empty() || text.size() > kMaxOpstampDigits) return false;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

bool is_removable_index_file(std::string_view name) {
  // Requiring at least 34 characters keeps the read of name[32] in bounds and leaves at least one
  // character after the dot.
  if (name.size() <= kIdDigits + 1 || name[kIdDigits] != '.' || !lower_hex(name.substr(0, kIdDigits))) return false;
  const std::string_view rest = name.substr(kIdDigits + 1);
  static constexpr std::array<std::string_view, 6> kComponents = {"idx", "pos", "fast", "fieldnorm", "term", "store"};
  for (const std::string_view component : kComponents) {
    if (rest == component) return true;
  }
  // For a rest of "17.del" the last four characters are cut off and "17" is checked.
  return rest.size() > 4 && rest.ends_with(".del") && decimal(rest.substr(0, rest.size() - 4));
}

tl::expected<void, DeleteFileError> remove_index_file(const Directory& directory, const std::string& name) {
  if (!is_removable_index_file(name)) {
    return tl::unexpected(refused_delete_path(
        name, IoError(IoErrorKind::InvalidInput, quoted_text(name) + " is no file of the index's own kinds")));
  }
  return directory.delete_file(name);
}

}  // namespace quarrix
