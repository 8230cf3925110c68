/*
 * Turns a path into the one spelling under which the index knows a file, or refuses it. The work
 * is purely textual: nothing is looked up on disk, and both slash and backslash separate
 * components on every platform. Names that are compared or kept in sets should go through
 * index_path_key first, as is_meta_file does.
 */
#include "quarrix/src/directory/index_path.hpp"

#include <cctype>
#include <vector>

#include "quarrix/src/error/diagnostic_form.hpp"

namespace quarrix {
namespace {

IoError outside_index(const std::filesystem::path& path) {
  return IoError(IoErrorKind::InvalidInput,
                 "path " + path_diagnostic(path) + " is not a relative path inside the index directory");
}

}  // namespace

// Empty components and later dots vanish, so "a//b/./c/" and "a\b\c" both give "a/b/c".
IoResult<std::string> index_path_key(const std::filesystem::path& path) {
  const std::string& text = path.native();
  // System calls end a name at a null byte, so the file reached would differ from the key.
  if (text.empty() || text.find('\0') != std::string::npos) return io_fail(outside_index(path));
  if (text.front() == '/' || text.front() == '\\') return io_fail(outside_index(path));
  // A drive or root-name prefix such as "C:" as the first component.
  if (text.size() >= 2 && text[1] == ':' && std::isalpha(static_cast<unsigned char>(text[0]))) {
    return io_fail(outside_index(path));
  }
  // The views point into the caller's path, which outlives them.
  std::vector<std::string_view> components;
  std::size_t start = 0;
  bool first = true;
  while (start <= text.size()) {
    std::size_t end = text.find_first_of("/\\", start);
    if (end == std::string::npos) end = text.size();
    const std::string_view component(text.data() + start, end - start);
    // Refused wherever it stands, even in "a/../b", since parent steps are not resolved.
    if (component == "..") return io_fail(outside_index(path));
    // A leading dot is kept, so "./a" and "a" are different keys.
    if (!component.empty() && (component != "." || first)) components.push_back(component);
    if (!component.empty()) first = false;
    start = end + 1;
  }
  if (components.empty() || (components.size() == 1 && components[0] == ".")) return io_fail(outside_index(path));
  std::string key;
  for (std::size_t i = 0; i < components.size(); ++i) {
    if (i > 0) key += '/';
    key += components[i];
  }
  return key;
}

// Never destroyed, like every name a reader's reload thread may use while the process exits.
const std::filesystem::path& META_FILE_NAME() {
  static const std::filesystem::path* const name = new std::filesystem::path("meta.json");
  return *name;
}

// A path that has no key gives false, not an error.
bool is_meta_file(const std::filesystem::path& path) {
  auto key = index_path_key(path);
  return key && *key == "meta.json";
}

}  // namespace quarrix
