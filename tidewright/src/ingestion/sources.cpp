/*
 * Finds session files on disk and derives from their paths the project, the parent session and the
 * key their offset is stored under. The listing functions report through error codes and return
 * what they could read, so an absent folder gives an empty list. Codex rollouts go through the
 * general glob first and are then narrowed by is_codex_rollout_file. The functions share no state.
 */
#include "tidewright/src/ingestion/sources.hpp"

#include <sys/stat.h>

#include <cerrno>

#include <spdlog/spdlog.h>

#include "platform/fs/home.hpp"
#include "platform/text/utf8.hpp"
#include "tidewright/src/parser/codex_files.hpp"

namespace tw {

namespace fs = std::filesystem;

std::string table_topic_for(std::string_view topic) {
  if (topic == "codex.prompts") return "claude.prompts";
  if (topic == "codex.sessions") return "claude.conversations";
  return std::string(topic);
}

fs::path canonical_or_given(const fs::path& path) {
  std::error_code ec;
  fs::path c = fs::canonical(path, ec);
  return ec ? path : c;
}

std::string project_path_from_session_path(const fs::path& file) {
  const fs::path holder = file.parent_path();
  if (holder.empty()) return "";
  // For /h/projects/a/b/c.jsonl the walk starts at /h/projects/a/b, whose parent is "a", and stops
  // at /h/projects/a. The root is its own parent, so comparing the two ends the walk there.
  for (fs::path dir = holder; dir.has_parent_path() && dir != dir.parent_path(); dir = dir.parent_path()) {
    const fs::path parent = dir.parent_path();
    if (parent.filename() == "projects") return plat::path_text(dir);
  }
  return plat::path_text(holder);
}

bool is_subagent_path(const fs::path& file) {
  for (const auto& part : file) {
    if (part == "subagents") return true;
  }
  return false;
}

std::string subagent_parent_session_id(const fs::path& file) {
  const fs::path name = file.parent_path().parent_path().filename();
  const std::string text = name.native();
  // A bare file name has no directory two levels up, which leaves the text empty.
  if (text.empty() || !plat::is_valid_utf8(text)) return "unknown";
  return text;
}

bool name_matches(std::string_view name, std::string_view pattern) {
  // Iterative wildcard matching with back-tracking to the last "*".
  std::size_t n = 0, p = 0, star = std::string_view::npos, mark = 0;
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
      ++n;
      ++p;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = n;
    } else if (star != std::string_view::npos) {
      // The last "*" takes one more character and matching restarts after it. For "aab" against
      // "*ab", the first "a" matches but the second is not "b", so the star takes one "a" and "ab"
      // then fits. Earlier stars need no second try.
      p = star + 1;
      n = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

namespace {

bool is_existing_directory(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void walk(const fs::path& dir, std::string_view pattern, bool recursive, std::vector<fs::path>& out) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  std::vector<fs::path> subdirs;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code type_ec;
    const auto status = it->status(type_ec);  // follows links, as a glob does
    if (type_ec) continue;
    const fs::path& p = it->path();
    if (fs::is_directory(status)) {
      // Linked directories are not entered, so a link to an ancestor cannot make the walk go round
      // for ever. Linked regular files are still listed, because status follows the link.
      if (recursive && !it->is_symlink(type_ec)) subdirs.push_back(p);
      continue;
    }
    if (!name_matches(p.filename().native(), pattern)) continue;
    // A pipe, socket or device under a session file's name would block or never end a read.
    if (!fs::is_regular_file(status)) {
      spdlog::warn("Skipping {}: not a regular file", plat::path_text(p));
      continue;
    }
    out.push_back(p);
  }
  // Descending after the listing puts a directory's own files before those beneath it.
  for (const auto& sub : subdirs) walk(sub, pattern, recursive, out);
}

}  // namespace

std::vector<fs::path> glob_files(const fs::path& dir, std::string_view file_pattern, bool recursive) {
  std::vector<fs::path> out;
  if (!is_existing_directory(dir)) return out;
  walk(dir, file_pattern, recursive, out);
  return out;
}

std::vector<fs::path> list_file_history(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code type_ec;
    if (!it->is_directory(type_ec) || type_ec) continue;
    fs::directory_iterator inner(it->path(), ec);
    if (ec) {
      // A sub-directory that cannot be opened costs its own files and no others; the outer loop
      // shares this ec.
      ec.clear();
      continue;
    }
    for (; inner != fs::directory_iterator(); inner.increment(ec)) {
      if (ec) break;
      if (inner->is_regular_file(type_ec) && !type_ec) out.push_back(inner->path());
    }
    ec.clear();
  }
  return out;
}

std::array<fs::path, 2> codex_session_dirs(const fs::path& codex_root) {
  return {codex_root / "sessions", codex_root / "archived_sessions"};
}

std::vector<fs::path> codex_rollout_files(const fs::path& codex_root) {
  std::vector<fs::path> out;
  for (const auto& dir : codex_session_dirs(codex_root)) {
    for (auto& path : glob_files(dir, "*.jsonl", true)) {
      if (is_codex_rollout_file(path)) out.push_back(std::move(path));
    }
  }
  return out;
}

bool is_gone(const std::string& key) {
  struct stat st {};
  // ENOTDIR covers a parent directory that is now a file. Since stat follows links, a dangling
  // link counts as gone too.
  return ::stat(key.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

std::string file_key(const fs::path& path) { return plat::path_text(path); }

}  // namespace tw
