/*
 * Turns one stored version file into an edit record, taking the hash and version from the file's
 * name and the rest from its metadata and text. A name that breaks the rule ends the work before
 * the file is opened. For versions above 1, the line counts come from comparing the text with the
 * next lower version in the same folder. The text also suggests the extension, which in turn gives
 * the language. A file whose text cannot be read still yields a record, without the values that
 * need it.
 */
#include "tidewright/src/parser/file_edit_reader.hpp"

#include <sys/stat.h>

#include <charconv>
#include <unordered_set>

#include "tidewright/src/parser/file_inputs.hpp"

namespace tw {

std::optional<FileVersionName> parse_file_version_name(std::string_view name) {
  const std::size_t at = name.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view number = name.substr(at + 1);
  if (!number.starts_with('v')) return std::nullopt;
  number.remove_prefix(1);
  // std::from_chars takes no plus sign, so one is removed here; a second one fails the digit check
  // below.
  if (number.starts_with('+')) number.remove_prefix(1);
  if (number.empty()) return std::nullopt;
  for (char c : number) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t version = 0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), version);
  // The digits are already checked, so a number beyond 64 bits is what still fails here.
  // "ab@c@v+12" gives the hash "ab@c" and version 12.
  if (ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
  return FileVersionName{std::string(name.substr(0, at)), version};
}

std::optional<std::string> sniff_extension(std::string_view content) {
  const auto lines = split_lines(content);
  if (lines.empty()) return std::nullopt;
  const std::string_view first = lines.front();
  if (first.size() < 3) return std::nullopt;
  const auto has = [](std::string_view text, std::string_view what) { return text.find(what) != std::string_view::npos; };
  if (first.starts_with("#!/")) {
    if (has(first, "python")) return ".py";
    if (has(first, "node") || has(first, "bun")) return ".js";
    if (has(first, "bash") || has(first, "sh")) return ".sh";
    return std::nullopt;
  }
  if (first.starts_with("use ") || first.starts_with("mod ") || first.starts_with("fn ")) return ".rs";
  if ((first.size() >= 7 && first.starts_with("import ")) || (first.size() >= 5 && first.starts_with("from "))) {
    // The first line alone does not settle the language here: "import os" with "def main():"
    // further down gives ".py", while an import line in a text with neither word gives ".ts".
    return has(content, "def ") || has(content, "class ") ? ".py" : ".ts";
  }
  return std::nullopt;
}

std::optional<std::string> language_of_extension(std::string_view extension) {
  if (extension == ".rs") return "Rust";
  if (extension == ".py") return "Python";
  if (extension == ".ts") return "TypeScript";
  if (extension == ".js") return "JavaScript";
  if (extension == ".sh") return "Shell";
  return std::nullopt;
}

namespace {

struct LineChanges {
  std::int64_t added = 0;
  std::int64_t removed = 0;
};

// Lines of `current` not found anywhere in `earlier`, and the other way round, repetitions counted.
LineChanges count_line_changes(std::string_view earlier, std::string_view current) {
  const auto before = split_lines(earlier);
  const auto after = split_lines(current);
  const std::unordered_set<std::string_view> before_set(before.begin(), before.end());
  const std::unordered_set<std::string_view> after_set(after.begin(), after.end());
  LineChanges changes;
  // Only presence is tested, so moved lines and extra copies of a line the other text holds count
  // as unchanged. Going from lines a, b, b to a, c, c gives 2 added and 2 removed; from a to a, a
  // gives none.
  for (auto line : after) changes.added += before_set.contains(line) ? 0 : 1;
  for (auto line : before) changes.removed += after_set.contains(line) ? 0 : 1;
  return changes;
}

}  // namespace

std::optional<SessionRecord::FileEdit> parse_file_edit(const std::filesystem::path& path, std::string_view session_id,
                                                       std::string_view user_id) {
  const auto name = file_name_text(path);
  if (!name) return std::nullopt;
  auto version_name = parse_file_version_name(*name);
  if (!version_name) return std::nullopt;

  SessionRecord::FileEdit e;
  e.session_id = session_id;
  e.ts = file_modified_time(path);
  e.file_path = *name;
  e.version = static_cast<std::int32_t>(static_cast<std::uint32_t>(version_name->version));
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) e.file_size_bytes = static_cast<std::int64_t>(st.st_size);

  const auto current = read_utf8_file(path);
  // Version 0 is treated like version 1, which also keeps the subtraction below from wrapping
  // round.
  if (version_name->version <= 1) {
    if (current) e.lines_added = static_cast<std::int64_t>(split_lines(*current).size());
    e.lines_removed = 0;
  } else if (current) {
    const std::filesystem::path earlier_path =
        path.parent_path() / (version_name->hash + "@v" + std::to_string(version_name->version - 1));
    // An earlier version that is missing or unreadable counts as empty text, so each current line
    // is added and none removed.
    const std::string earlier = read_utf8_file(earlier_path).value_or("");
    const LineChanges changes = count_line_changes(earlier, *current);
    e.lines_added = changes.added;
    e.lines_removed = changes.removed;
  }
  if (current) {
    e.file_extension = sniff_extension(*current);
    if (e.file_extension) e.language = language_of_extension(*e.file_extension);
  }
  // The hash is moved out only now, because the earlier version's path above is built from it.
  e.file_hash = std::move(version_name->hash);
  e.user_id = user_id;
  return e;
}

}  // namespace tw
