/*
 * Turns one Markdown file into at most one task record, titled by its first heading or else by its
 * file name.
 */
#include "tidewright/src/parser/plan_reader.hpp"

#include <algorithm>

#include "tidewright/src/parser/file_inputs.hpp"

namespace tw {

namespace {

// The first line that begins with "# ", with every leading "# " removed; none when no line does.
std::optional<std::string> plan_heading(std::string_view text) {
  for (std::string_view line : split_lines(text)) {
    if (!line.starts_with("# ")) continue;
    while (line.starts_with("# ")) line.remove_prefix(2);
    // A line holding only "# " yields an empty title, not the file-name fallback.
    return std::string(line);
  }
  return std::nullopt;
}

}  // namespace

std::vector<SessionRecord::Task> parse_plan_file(const std::filesystem::path& path, std::string_view user_id) {
  auto text = read_utf8_file(path);
  if (!text) return {};
  const std::string stem = file_stem_or_unknown(path);

  SessionRecord::Task t;
  t.session_id = "plans";
  t.task_id = stem;
  t.ts = file_modified_time(path);
  t.source_type = "plan";
  if (auto heading = plan_heading(*text)) {
    t.title = std::move(*heading);
  } else {
    t.title = stem;
    // "fix-login-flow" becomes "fix login flow"; task_id keeps the hyphens.
    std::replace(t.title.begin(), t.title.end(), '-', ' ');
  }
  // Moved only now because plan_heading has to read the text first.
  t.description = std::move(*text);
  t.user_id = user_id;
  return {std::move(t)};
}

}  // namespace tw
