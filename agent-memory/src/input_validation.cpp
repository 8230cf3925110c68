/*
 * Checks the arguments of a search or context request field by field and stops at the first
 * failure, so a caller gets one message even when several fields are bad. The two input validators
 * share the helpers for text, key lists, project scope and time range, and the order of their
 * calls decides which message wins. Absent optional numbers are judged by a default.
 */
#include "agent-memory/src/input_validation.hpp"

#include "agent-memory/src/unicode_text.hpp"
#include "platform/text/unicode_space.hpp"

namespace agent_memory {

namespace {

constexpr std::size_t kMaxListEntries = 10;

plat::Status invalid(std::string message) { return plat::fail(std::move(message), plat::ErrorKind::InvalidInput); }

bool has_control(std::string_view text) {
  bool found = false;
  for_each_char(text, [&](char32_t cp, std::string_view) { found = found || is_control(cp); });
  return found;
}

}  // namespace

// Length and control characters are judged on the trimmed text, so a 512-character query with a
// space on either side still passes a limit of 512. Text of white space alone trims to nothing and
// is refused.
plat::Status validate_text_field(std::string_view text, std::size_t max_chars, std::string_view name) {
  const std::string_view trimmed = plat::trim_unicode_white_space(text);
  if (trimmed.empty() || char_count(trimmed) > max_chars || has_control(trimmed)) {
    return invalid("invalid " + std::string(name));
  }
  return {};
}

// Trimming serves only to find blank entries here; the length is taken from the whole entry, so
// 128 characters plus one space fail a limit of 128. An empty list passes.
plat::Status validate_key_list(const std::vector<std::string>& list, std::size_t max_chars, std::string_view name) {
  if (list.size() > kMaxListEntries) return invalid("invalid " + std::string(name));
  for (const std::string& entry : list) {
    if (plat::trim_unicode_white_space(entry).empty() || char_count(entry) > max_chars || has_control(entry)) {
      return invalid("invalid " + std::string(name));
    }
  }
  return {};
}

// Exactly one of the two must be chosen. A present but empty key counts as a choice, so it gets
// past the first two tests and then fails as an invalid project_key.
plat::Status validate_project_scope(const std::optional<std::string>& project_key, bool all_projects) {
  if (!project_key && !all_projects) return invalid("provide project_key or explicitly set all_projects=true");
  if (project_key && all_projects) return invalid("choose project_key or all_projects, not both");
  if (project_key) return validate_text_field(*project_key, 1024, "project_key");
  return {};
}

// Equal bounds pass, and so does a range with one or both ends open.
plat::Status validate_time_range(std::optional<std::int64_t> start, std::optional<std::int64_t> end) {
  if (start && end && *start > *end) return invalid("start_timestamp_us must not be after end_timestamp_us");
  return {};
}

namespace {

template <typename Input>
plat::Status validate_key_lists(const Input& input) {
  if (auto st = validate_key_list(input.agent_sources, 128, "agent_sources"); !st) return st;
  if (auto st = validate_key_list(input.user_keys, 1024, "user_keys"); !st) return st;
  if (auto st = validate_key_list(input.team_keys, 1024, "team_keys"); !st) return st;
  return validate_key_list(input.org_keys, 1024, "org_keys");
}

}  // namespace

plat::Status validate_search_input(AgentMemorySearchInput input) {
  if (auto st = validate_text_field(input.query, 512, "query"); !st) return st;
  if (auto st = validate_project_scope(input.project_key, input.all_projects); !st) return st;
  if (auto st = validate_key_lists(input); !st) return st;
  if (auto st = validate_time_range(input.start_timestamp_us, input.end_timestamp_us); !st) return st;
  // The default replaces only an absent limit; an explicit 0 stays 0 and is refused below.
  const std::uint64_t limit = input.limit.value_or(10);
  if (limit < 1 || limit > 20) return invalid("limit must be between 1 and 20");
  if (input.cursor) return validate_text_field(*input.cursor, 256, "cursor");
  return {};
}

plat::Status validate_context_input(AgentMemoryContextInput input) {
  if (input.before.value_or(2) > 5 || input.after.value_or(2) > 5) {
    return invalid("before and after must be between 0 and 5");
  }
  if (auto st = validate_project_scope(input.project_key, input.all_projects); !st) return st;
  if (auto st = validate_key_lists(input); !st) return st;
  if (auto st = validate_time_range(input.start_timestamp_us, input.end_timestamp_us); !st) return st;
  if (auto st = validate_text_field(input.generation, 128, "generation"); !st) return st;
  if (auto st = validate_text_field(input.document_id, 256, "document_id"); !st) return st;
  return validate_text_field(input.content_hash, 256, "content_hash");
}

}  // namespace agent_memory
