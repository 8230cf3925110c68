/*
 * Reads one transcript line in a single forward pass into a TranscriptLine that the caller reuses.
 * read_transcript_line clears it and sends each top-level member through read_line_member, which
 * hands nested values to read_message, read_content and read_block. Texts are mostly stored as
 * views into the parse buffers, while input JSON and tool-result texts are built in strings of the
 * block. Error codes are handed up from reader to caller. Members may come in any order, so no
 * reader relies on one having been seen before another.
 */
#include "tidewright/src/parser/transcript_line.hpp"

#include <algorithm>

#include "tidewright/src/parser/ondemand_json.hpp"

namespace tw {

namespace oj = ondemand_json;
using oj::error_code;
namespace od = simdjson::ondemand;

// Blocks are reused from line to line, so each field must be reset here; one left out would leak
// its value from an earlier block. The strings are cleared in place, which lets their storage be
// used again.
void ContentBlock::clear() {
  type.reset();
  text.reset();
  id.reset();
  name.reset();
  has_input = false;
  input_json_faithful = true;
  input_json.clear();
  input_is_object = false;
  input_members.fill({});
  tool_use_id.reset();
  is_error.reset();
  has_result_text = false;
  result_text.clear();
}

// The blocks themselves are left alone and only the count drops to zero. Elements past block_count
// therefore hold old data, with views that may have expired, and must not be read.
void TranscriptMessage::clear() {
  role.reset();
  model.reset();
  stop_reason.reset();
  service_tier.reset();
  input_tokens.reset();
  output_tokens.reset();
  cache_creation_input_tokens.reset();
  cache_read_input_tokens.reset();
  content = Content::kNone;
  content_string.reset();
  block_count = 0;
}

void TranscriptLine::clear() {
  type.reset();
  version.reset();
  git_branch.reset();
  cwd.reset();
  agent_id.reset();
  uuid.reset();
  parent_uuid.reset();
  timestamp.reset();
  user_type.reset();
  request_id.reset();
  is_sidechain.reset();
  message.clear();
  data_type.reset();
  data_hook_event.reset();
}

namespace {

using oj::for_each_member;

constexpr std::size_t kBoundarySlack = 4;  // a UTF-8 character has at most 4 bytes

// Appends `part` to `out`, keeping at most `keep` + slack bytes.
void append_capped(std::string& out, std::string_view part, std::size_t keep) {
  // With keep at 2048, up to 2052 bytes are stored. This append may split a character at the end,
  // but such a piece starts at byte 2049 or later, so the final cut at 2048 removes it.
  const std::size_t cap = keep + kBoundarySlack;
  if (out.size() >= cap) return;
  out.append(part.substr(0, cap - out.size()));
}

// Starts from an empty result, so a repeated content key replaces the earlier one instead of
// adding to it. A value that is neither a string nor an array succeeds and leaves the block
// without a result text.
error_code read_tool_result_content(od::value& value, ContentBlock& block, std::size_t keep) {
  block.has_result_text = false;
  block.result_text.clear();
  od::json_type type;
  if (auto e = value.type().get(type)) return e;
  if (type == od::json_type::string) {
    std::string_view text;
    if (auto e = value.get_string().get(text)) return e;
    block.has_result_text = true;
    append_capped(block.result_text, text, keep);
    return simdjson::SUCCESS;
  }
  if (type != od::json_type::array) return simdjson::SUCCESS;
  od::array items;
  if (auto e = value.get_array().get(items)) return e;
  for (auto item_result : items) {
    od::value item;
    if (auto e = std::move(item_result).get(item)) return e;
    TextView kind, text;
    // Both members are collected before the item is judged, because text may come ahead of type.
    auto e = for_each_member(item, [&](std::string_view key, od::value& v) -> error_code {
      if (key == "type") return oj::read_text(v, kind);
      if (key == "text") return oj::read_text(v, text);
      return simdjson::SUCCESS;
    });
    if (e) return e;
    if (kind != "text" || !text) continue;
    // The flag, not the length, decides on the separator, so an empty first text still counts: ""
    // and "b" give "\nb".
    if (block.has_result_text) append_capped(block.result_text, "\n", keep);
    block.has_result_text = true;
    append_capped(block.result_text, *text, keep);
  }
  return simdjson::SUCCESS;
}

// A value that is not an object is a block without a type.
error_code read_block(od::value& value, ContentBlock& block, std::size_t keep) {
  return for_each_member(value, [&](std::string_view key, od::value& v) -> error_code {
    if (key == "type") return oj::read_text(v, block.type);
    if (key == "text") return oj::read_text(v, block.text);
    if (key == "id") return oj::read_text(v, block.id);
    if (key == "name") return oj::read_text(v, block.name);
    if (key == "input") {
      // Set for a value of any type, null included; input_is_object tells the object case apart.
      // The resets below make the last of repeated input keys win.
      block.has_input = true;
      block.input_json_faithful = true;
      block.input_json.clear();
      block.input_members.fill({});
      od::json_type type;
      if (auto e = v.type().get(type)) return e;
      block.input_is_object = type == od::json_type::object;
      return oj::append_compact_sorted(v, block.input_json, block.input_json_faithful,
                                       [&](std::string_view name, std::optional<std::string_view> text) {
                                         const auto k = std::find(kInputSummaryKeys.begin(), kInputSummaryKeys.end(), name);
                                         if (k == kInputSummaryKeys.end()) return;
                                         // The position in kInputSummaryKeys is also the slot in
                                         // input_members: "pattern" is entry 3 and fills slot 3.
                                         // The two arrays must keep the same length and order.
                                         auto& m = block.input_members[static_cast<std::size_t>(k - kInputSummaryKeys.begin())];
                                         // A member that is not a string is marked present but has
                                         // no text. input_member_text relies on that difference
                                         // when it decides about the fallback key.
                                         m.present = true;
                                         m.text = text;
                                       });
    }
    if (key == "tool_use_id") return oj::read_text(v, block.tool_use_id);
    if (key == "is_error") return oj::read_flag(v, block.is_error);
    if (key == "content") return read_tool_result_content(v, block, keep);
    return simdjson::SUCCESS;
  });
}

error_code read_usage(od::value& value, TranscriptMessage& m) {
  // Clearing first makes a second usage object replace the first whole, so counts of the two never
  // mix.
  m.input_tokens.reset();
  m.output_tokens.reset();
  m.cache_creation_input_tokens.reset();
  m.cache_read_input_tokens.reset();
  m.service_tier.reset();
  return for_each_member(value, [&](std::string_view key, od::value& v) -> error_code {
    if (key == "input_tokens") return oj::read_integer(v, m.input_tokens);
    if (key == "output_tokens") return oj::read_integer(v, m.output_tokens);
    if (key == "cache_creation_input_tokens") return oj::read_integer(v, m.cache_creation_input_tokens);
    if (key == "cache_read_input_tokens") return oj::read_integer(v, m.cache_read_input_tokens);
    if (key == "service_tier") return oj::read_text(v, m.service_tier);
    return simdjson::SUCCESS;
  });
}

error_code read_content(od::value& value, TranscriptMessage& m, std::size_t keep) {
  // Set before the type is known, so null or a number ends as kOther, which stays distinct from
  // kNone for a message without content.
  m.content = TranscriptMessage::Content::kOther;
  m.content_string.reset();
  m.block_count = 0;
  od::json_type type;
  if (auto e = value.type().get(type)) return e;
  if (type == od::json_type::string) {
    m.content = TranscriptMessage::Content::kString;
    return oj::read_text(value, m.content_string);
  }
  if (type != od::json_type::array) return simdjson::SUCCESS;
  m.content = TranscriptMessage::Content::kArray;
  od::array blocks;
  if (auto e = value.get_array().get(blocks)) return e;
  for (auto item_result : blocks) {
    od::value item;
    if (auto e = std::move(item_result).get(item)) return e;
    // Grows the vector only when every element is in use. After a line with three blocks, a line
    // with one clears and refills element 0 and leaves the other two for later.
    if (m.block_count == m.blocks.size()) {
      m.blocks.emplace_back();
    } else {
      m.blocks[m.block_count].clear();
    }
    if (auto e = read_block(item, m.blocks[m.block_count], keep)) return e;
    // Counted only once the block has been read whole, so a block that failed halfway stays
    // outside the range in use.
    ++m.block_count;
  }
  return simdjson::SUCCESS;
}

error_code read_message(od::value& value, TranscriptMessage& m, std::size_t keep) {
  m.clear();
  return for_each_member(value, [&](std::string_view key, od::value& v) -> error_code {
    if (key == "content") return read_content(v, m, keep);
    if (key == "role") return oj::read_text(v, m.role);
    if (key == "model") return oj::read_text(v, m.model);
    if (key == "stop_reason") return oj::read_text(v, m.stop_reason);
    if (key == "usage") return read_usage(v, m);
    return simdjson::SUCCESS;
  });
}

error_code read_progress_data(od::value& value, TranscriptLine& line) {
  line.data_type.reset();
  line.data_hook_event.reset();
  return for_each_member(value, [&](std::string_view key, od::value& v) -> error_code {
    if (key == "type") return oj::read_text(v, line.data_type);
    if (key == "hookEvent") return oj::read_text(v, line.data_hook_event);
    return simdjson::SUCCESS;
  });
}

// One member of a line's top-level object into `line`.
error_code read_line_member(std::string_view key, od::value& v, TranscriptLine& line, std::size_t result_keep) {
  // Sorting by key length first keeps the comparisons few: a key of 9 bytes is compared with three
  // names at most. A new key must go under the case of its exact length, or it will never match.
  switch (key.size()) {
    case 3:
      if (key == "cwd") return oj::read_text(v, line.cwd);
      break;
    case 4:
      if (key == "type") return oj::read_text(v, line.type);
      if (key == "uuid") return oj::read_text(v, line.uuid);
      if (key == "data") return read_progress_data(v, line);
      break;
    case 7:
      if (key == "version") return oj::read_text(v, line.version);
      if (key == "message") return read_message(v, line.message, result_keep);
      if (key == "agentId") return oj::read_text(v, line.agent_id);
      break;
    case 8:
      if (key == "userType") return oj::read_text(v, line.user_type);
      break;
    case 9:
      if (key == "gitBranch") return oj::read_text(v, line.git_branch);
      if (key == "timestamp") return oj::read_text(v, line.timestamp);
      if (key == "requestId") return oj::read_text(v, line.request_id);
      break;
    case 10:
      if (key == "parentUuid") return oj::read_text(v, line.parent_uuid);
      break;
    case 11:
      if (key == "isSidechain") return oj::read_flag(v, line.is_sidechain);
      break;
    default:
      break;
  }
  return simdjson::SUCCESS;
}

}  // namespace

std::optional<std::string> input_member_text(const ContentBlock& block, std::string_view key,
                                             std::string_view fallback_key) {
  // Gives null for a key outside kInputSummaryKeys. That means the key is not tracked, not that
  // the input lacks it.
  const auto find = [&](std::string_view name) -> const ContentBlock::InputMember* {
    const auto k = std::find(kInputSummaryKeys.begin(), kInputSummaryKeys.end(), name);
    if (k == kInputSummaryKeys.end()) return nullptr;
    return &block.input_members[static_cast<std::size_t>(k - kInputSummaryKeys.begin())];
  };
  const auto* primary = find(key);
  const auto* fallback = fallback_key.empty() ? nullptr : find(fallback_key);
  // Both keys must be tracked to answer from the slots. If either is not, the whole question goes
  // to the JSON text, so the precedence between the two is settled in one place.
  if (primary == nullptr || (!fallback_key.empty() && fallback == nullptr)) {
    // Keys that are not kept: read from the JSON text.
    return oj::object_text_member(block.input_json, key, fallback_key);
  }
  if (!block.input_is_object) return std::nullopt;
  // The fallback counts only when the primary key is absent. For {"file_path":3,"path":"/a"} the
  // primary is present without text, so the result is empty and not "/a".
  const auto* chosen = primary->present ? primary : (fallback != nullptr && fallback->present ? fallback : nullptr);
  if (chosen == nullptr || !chosen->text) return std::nullopt;
  // Copied because the slot holds a view that expires when the thread parses its next line.
  return std::string(*chosen->text);
}

bool read_transcript_line(std::string_view text, TranscriptLine& line, std::size_t result_keep) {
  // The caller passes the same object for each line, so values of the last line must go first.
  // When the read fails, members stored before the error may remain, so the object is not to be
  // used after false.
  line.clear();
  return oj::for_each_line_member(
      text, [&](std::string_view key, od::value& v) { return read_line_member(key, v, line, result_keep); });
}

// simdjson reads past the end of its input, so this overload takes text whose type vouches for the
// readable bytes behind it. The member handling is the same as above.
bool read_transcript_line(simdjson::padded_string_view text, TranscriptLine& line, std::size_t result_keep) {
  line.clear();
  return oj::for_each_line_member(
      text, [&](std::string_view key, od::value& v) { return read_line_member(key, v, line, result_keep); });
}

}  // namespace tw
