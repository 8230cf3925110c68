/*
 * Gives the file readers names, times and lines, turning failures into an empty result or a fixed
 * fallback. The name functions work on the path's text alone and all end in the same component
 * check, so a name that is not valid UTF-8 is refused in one place. Only the time and whole-file
 * functions touch the disk.
 */
#include "tidewright/src/parser/file_inputs.hpp"

#include <sys/stat.h>

#include "platform/fs/bounded_read.hpp"
#include "platform/text/utf8.hpp"

namespace tw {

namespace {

// The last component of a path's text, trailing separators ignored.
std::string_view last_component(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  const std::size_t slash = p.rfind('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

}  // namespace

std::optional<std::string> file_name_text(const std::filesystem::path& path) {
  const std::string_view name = last_component(path.native());
  // The root path arrives here as an empty name, since nothing follows its slash.
  if (name.empty() || name == "." || name == ".." || name == "/") return std::nullopt;
  if (!plat::is_valid_utf8(name)) return std::nullopt;
  return std::string(name);
}

std::optional<std::string> file_stem_text(const std::filesystem::path& path) {
  auto name = file_name_text(path);
  if (!name) return std::nullopt;
  const std::size_t dot = name->rfind('.');
  // "a.tar.gz" becomes "a.tar", while ".bashrc" stays whole.
  if (dot != std::string::npos && dot != 0) name->resize(dot);
  return name;
}

std::string file_stem_or_unknown(const std::filesystem::path& path) {
  auto stem = file_stem_text(path);
  return stem ? std::move(*stem) : std::string("unknown");
}

std::string folder_name_or_unknown(const std::filesystem::path& path) {
  std::string_view p = path.native();
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  // "/a/b.txt" is cut to "/a" and gives "a"; "/b.txt" is cut to an empty text and, like a bare
  // "b.txt", gives "unknown".
  const std::size_t slash = p.rfind('/');
  if (slash == std::string_view::npos) return "unknown";
  auto name = file_name_text(std::filesystem::path(std::string(p.substr(0, slash))));
  return name ? std::move(*name) : std::string("unknown");
}

Timestamp file_modified_time(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || st.st_mtim.tv_sec < 0) return plat::kUnixEpoch;
  auto t = plat::utc_from_unix_seconds(static_cast<std::int64_t>(st.st_mtim.tv_sec));
  return t ? *t : plat::kUnixEpoch;
}

// The returned views point into `text`, whose characters must outlive them.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t lf = text.find('\n');
    std::string_view line = lf == std::string_view::npos ? text : text.substr(0, lf);
    text.remove_prefix(lf == std::string_view::npos ? text.size() : lf + 1);
    // A carriage return that ends a last line without a line feed stays part of that line.
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
  }
  return lines;
}

std::optional<std::string> read_utf8_file(const std::filesystem::path& path) {
  auto text = plat::read_bounded_text_file(path, kWholeFileLimit);
  if (!text) return std::nullopt;
  return std::move(*text);
}

}  // namespace tw
