#pragma once
// What the transcript reader takes from one Claude Code transcript line, read in one streaming pass.
// Texts are views into the calling thread's parse buffers, valid until that thread parses its next
// line; the reader copies what its records keep.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <simdjson.h>

namespace tw {

using TextView = std::optional<std::string_view>;

// One element of a message's `content` array.
struct ContentBlock {
  TextView type;
  TextView text;
  // "tool_use"
  TextView id;
  TextView name;
  bool has_input = false;
  bool input_json_faithful = true;  // false when a number in it could not be written back
  std::string input_json;           // the whole input as compact sorted JSON
  // The members of an object input that tool summaries are taken from (`kInputSummaryKeys`, the last
  // of repeated keys counting): whether each is there, and its text when it is a string.
  struct InputMember {
    bool present = false;
    TextView text;
  };
  bool input_is_object = false;
  std::array<InputMember, 7> input_members;
  // "tool_result"
  TextView tool_use_id;
  std::optional<bool> is_error;
  // The result text: a string `content`, or the texts of its "text" items joined by line feeds. Only
  // a prefix is kept: enough to cut it at `result_keep` bytes.
  bool has_result_text = false;
  std::string result_text;

  void clear();
};

// The input keys whose texts `ContentBlock::input_members` keeps, in its order.
inline constexpr std::array<std::string_view, 7> kInputSummaryKeys = {"command", "file_path", "path", "pattern",
                                                                      "query", "description", "skill"};

// The text of member `key` of a block's input when it is an object and the member a string; when the
// object has no member `key` and `fallback_key` is given, that of `fallback_key` likewise. As
// `ondemand_json::object_text_member` reads the input's JSON text.
std::optional<std::string> input_member_text(const ContentBlock& block, std::string_view key,
                                             std::string_view fallback_key = {});

struct TranscriptMessage {
  TextView role, model, stop_reason, service_tier;
  std::optional<std::int64_t> input_tokens, output_tokens, cache_creation_input_tokens, cache_read_input_tokens;
  enum class Content { kNone, kString, kArray, kOther } content = Content::kNone;
  TextView content_string;
  std::vector<ContentBlock> blocks;  // only the first `block_count` are in use
  std::size_t block_count = 0;

  void clear();
};

struct TranscriptLine {
  TextView type, version, git_branch, cwd, agent_id, uuid, parent_uuid, timestamp, user_type, request_id;
  std::optional<bool> is_sidechain;
  TranscriptMessage message;
  TextView data_type, data_hook_event;

  void clear();
};

// Reads `line` into `out`; false when the trimmed line is empty, is not JSON, or is not an object.
// Tool-result texts are kept up to `result_keep` bytes and a little more, so that cutting them at
// `result_keep` gives the same text as cutting the whole.
bool read_transcript_line(std::string_view line, TranscriptLine& out, std::size_t result_keep);
// The same for a line followed by at least `simdjson::SIMDJSON_PADDING` readable bytes, read where it lies.
bool read_transcript_line(simdjson::padded_string_view line, TranscriptLine& out, std::size_t result_keep);


}  // namespace tw
