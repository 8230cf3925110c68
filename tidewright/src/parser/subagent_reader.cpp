/*
 * Replays one subagent transcript through parse_session_line and adds a closing summary record.
 * Each run keeps one TranscriptContext for its whole life, so a tool use on one line can be
 * matched with its result on a later one, and count adds every resulting record to running totals.
 * Lines go in through add_line, which also hands their records on, or through count_line, which
 * only counts them. finish comes last and once: it drains the calls still pending in the context
 * and turns the totals into the summary.
 */
#include "tidewright/src/parser/subagent_reader.hpp"

#include <sys/stat.h>

#include "tidewright/src/parser/file_inputs.hpp"
#include "tidewright/src/parser/json_values.hpp"

namespace tw {

namespace {

// For "agent-7.jsonl" this reads "agent-7.meta.json" in the same folder. A missing, unreadable or
// malformed metadata file gives "unknown", so the run itself is still reported.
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
    // The first key present decides: once "agentType" exists, the other two spellings are not
    // looked at, even if its value yields only the fallback.
    if (json_member(*doc, key) != nullptr) return json_text_or(&*doc, key, "unknown");
  }
  return "unknown";
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t r = 0;
  if (!__builtin_add_overflow(a, b, &r)) return r;
  // A sum can overflow only when both operands have the same sign, so the sign of b alone tells
  // which end was passed: INT64_MAX plus 1 stays INT64_MAX.
  return b > 0 ? INT64_MAX : INT64_MIN;
}

std::string agent_id_of(const std::filesystem::path& transcript) {
  std::string agent_id = file_stem_or_unknown(transcript);
  if (agent_id.starts_with("agent-")) agent_id.erase(0, 6);
  return agent_id;
}

}  // namespace

// context_ is built from the id members, so those must stay declared before it in the class;
// members are initialized in declaration order, not in the order of this list.
SubagentRun::SubagentRun(const std::filesystem::path& transcript, std::string_view parent_session_id,
                         std::string_view user_id)
    : parent_session_id_(parent_session_id),
      agent_id_(agent_id_of(transcript)),
      user_id_(user_id),
      agent_type_(agent_type_of(transcript)),
      context_(parent_session_id_, "", user_id_, true, agent_id_) {}

void SubagentRun::add_time(Timestamp ts) {
  if (!earliest_ || ts < *earliest_) earliest_ = ts;
  if (!latest_ || ts > *latest_) latest_ = ts;
}

// Conversations feed the message and token totals, tool calls only their own count, and both widen
// the time span. A token field that is absent leaves its total as it was, and other record kinds
// are ignored.
void SubagentRun::count(const SessionRecord& record) {
  if (const auto* c = record.get_if<SessionRecord::Conversation>()) {
    ++messages_;
    if (c->input_tokens) input_tokens_ = saturating_add(input_tokens_, *c->input_tokens);
    if (c->output_tokens) output_tokens_ = saturating_add(output_tokens_, *c->output_tokens);
    if (c->cache_read_tokens) cache_read_tokens_ = saturating_add(cache_read_tokens_, *c->cache_read_tokens);
    add_time(c->ts);
  } else if (const auto* t = record.get_if<SessionRecord::ToolCall>()) {
    ++tool_calls_;
    add_time(t->ts);
  }
}

void SubagentRun::add_line(std::string_view line, std::vector<SessionRecord>& out) {
  // `out` may already hold records of earlier lines, so only those appended from this index on are
  // counted.
  const std::size_t first = out.size();
  parse_session_line(line, context_, out);
  for (std::size_t i = first; i < out.size(); ++i) count(out[i]);
}

void SubagentRun::count_line(std::string_view line) {
  for (const auto& record : parse_session_line(line, context_)) count(record);
  // Rebuilt after each counted line, so the set holds just the calls waiting at that moment; one
  // answered by a later counted line drops out again.
  waiting_when_counted_.clear();
  for (const auto& [id, call] : context_.pending_tool_calls) waiting_when_counted_.insert(id);
}

void SubagentRun::finish(std::vector<SessionRecord>& out) {
  // Tool uses never answered come out as they stand; they count, but not towards the time span.
  for (auto& [id, call] : context_.pending_tool_calls) {
    ++tool_calls_;
    // If call A waited after the counted lines and B came with an added line, the tool count grows
    // by two but only B is appended.
    if (waiting_when_counted_.count(id) == 0) out.emplace_back(std::move(call));
  }
  context_.pending_tool_calls.clear();

  SessionRecord::Subagent s;
  s.parent_session_id = parent_session_id_;
  s.agent_id = agent_id_;
  s.agent_type = agent_type_;
  s.ts = earliest_.value_or(plat::kUnixEpoch);
  s.message_count = messages_;
  s.tool_call_count = tool_calls_;
  s.total_input_tokens = input_tokens_;
  s.total_output_tokens = output_tokens_;
  s.total_cache_read_tokens = cache_read_tokens_;
  // Both ends of the span are set by the same first timestamp, so testing one is enough to read
  // both. A run with a single moment gives 0 ms and leaves the duration unset.
  if (earliest_) {
    const std::int64_t ms = plat::whole_millis_between(*earliest_, *latest_);
    if (ms > 0) s.duration_ms = ms;
  }
  s.project_path = context_.project_path;
  s.git_branch = context_.git_branch;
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
  // Runs even if no line gave a record, so a readable transcript yields at least its summary.
  run.finish(out);
  return out;
}

}  // namespace tw
