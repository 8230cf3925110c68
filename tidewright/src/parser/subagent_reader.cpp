#include "tidewright/src/parser/subagent_reader.hpp"

#include <sys/stat.h>

#include "tidewright/src/parser/file_inputs.hpp"
#include "tidewright/src/parser/json_values.hpp"
#include "tidewright/src/parser/transcript_reader.hpp"

namespace tw {

namespace {

std::string agent_type_of(const std::filesystem::path& transcript) {
  std::filesystem::path meta = transcript;
  meta.replace_extension("meta.json");
  struct stat st {};
  if (::stat(meta.c_str(), &st) != 0) return "unknown";
  const auto text = read_utf8_file(meta);
  if (!text) return "unknown";
  const auto doc = plat::json::parse(*text);
  if (!doc) return "unknown";
  for (const char* key : {"agentType", "agent_type", "type"}) {
    if (json_member(*doc, key) != nullptr) return json_text_or(&*doc, key, "unknown");
  }
  return "unknown";
}

}  // namespace

// Counts and time span of a run, gathered from the records it yields.
struct SubagentRunTotals {
  std::int64_t messages = 0;
  std::int64_t tool_calls = 0;
  std::int64_t input_tokens = 0;
  std::int64_t output_tokens = 0;
  std::int64_t cache_read_tokens = 0;
  std::optional<Timestamp> earliest;
  std::optional<Timestamp> latest;

  void add_time(Timestamp ts) {
    if (!earliest || ts < *earliest) earliest = ts;
    if (!latest || ts > *latest) latest = ts;
  }

  static std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
    std::int64_t r = 0;
    if (!__builtin_add_overflow(a, b, &r)) return r;
    return b > 0 ? INT64_MAX : INT64_MIN;
  }

  void count(const SessionRecord& record) {
    if (const auto* c = record.get_if<SessionRecord::Conversation>()) {
      ++messages;
      if (c->input_tokens) input_tokens = saturating_add(input_tokens, *c->input_tokens);
      if (c->output_tokens) output_tokens = saturating_add(output_tokens, *c->output_tokens);
      if (c->cache_read_tokens) cache_read_tokens = saturating_add(cache_read_tokens, *c->cache_read_tokens);
      add_time(c->ts);
    } else if (const auto* t = record.get_if<SessionRecord::ToolCall>()) {
      ++tool_calls;
      add_time(t->ts);
    }
  }
};

SubagentRun::SubagentRun(const std::filesystem::path& transcript, std::string_view parent_session_id,
                         std::string_view user_id)
    : parent_session_id_(parent_session_id),
      user_id_(user_id),
      agent_id_(file_stem_or_unknown(transcript)),
      agent_type_(agent_type_of(transcript)),
      totals_(std::make_unique<SubagentRunTotals>()) {
  if (agent_id_.starts_with("agent-")) agent_id_.erase(0, 6);
  context_ = std::make_unique<TranscriptContext>(parent_session_id_, "", user_id_, true, agent_id_);
}

SubagentRun::~SubagentRun() = default;

void SubagentRun::add_line(std::string_view line, std::vector<SessionRecord>& out) {
  for (auto& record : parse_session_line(line, *context_)) {
    totals_->count(record);
    out.push_back(std::move(record));
  }
}

void SubagentRun::finish(std::vector<SessionRecord>& out) {
  SubagentRunTotals& totals = *totals_;
  TranscriptContext& ctx = *context_;
  // Tool uses never answered come out as they stand; they count, but not towards the time span.
  for (auto& [id, call] : ctx.pending_tool_calls) {
    ++totals.tool_calls;
    out.emplace_back(std::move(call));
  }
  ctx.pending_tool_calls.clear();

  SessionRecord::Subagent s;
  s.parent_session_id = parent_session_id_;
  s.agent_id = agent_id_;
  s.agent_type = agent_type_;
  s.ts = totals.earliest.value_or(plat::kUnixEpoch);
  s.message_count = totals.messages;
  s.tool_call_count = totals.tool_calls;
  s.total_input_tokens = totals.input_tokens;
  s.total_output_tokens = totals.output_tokens;
  s.total_cache_read_tokens = totals.cache_read_tokens;
  if (totals.earliest) {
    const std::int64_t ms = plat::whole_millis_between(*totals.earliest, *totals.latest);
    if (ms > 0) s.duration_ms = ms;
  }
  s.project_path = ctx.project_path;
  s.git_branch = ctx.git_branch;
  s.user_id = user_id_;
  out.emplace_back(std::move(s));
}

std::vector<SessionRecord> parse_subagent_meta(const std::filesystem::path& transcript,
                                               std::string_view parent_session_id, std::string_view user_id) {
  const auto text = read_utf8_file(transcript);
  if (!text) return {};
  SubagentRun run(transcript, parent_session_id, user_id);
  std::vector<SessionRecord> out;
  for (std::string_view line : split_lines(*text)) run.add_line(line, out);
  run.finish(out);
  return out;
}

}  // namespace tw
