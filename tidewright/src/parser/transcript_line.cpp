#include "tidewright/src/parser/transcript_line.hpp"

#include "tidewright/src/parser/ondemand_json.hpp"

namespace tw {

namespace oj = ondemand_json;
using oj::error_code;
namespace od = simdjson::ondemand;

void ContentBlock::clear() {
  type.reset();
  text.reset();
  id.reset();
  name.reset();
  has_input = false;
  input_json_faithful = true;
  input_json.clear();
  tool_use_id.reset();
  is_error.reset();
  has_result_text = false;
  result_text.clear();
}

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

constexpr std::size_t kBoundarySlack = 4;  // a UTF-8 character has at most 4 bytes

// Appends `part` to `out`, keeping at most `keep` + slack bytes.
void append_capped(std::string& out, std::string_view part, std::size_t keep) {
  const std::size_t cap = keep + kBoundarySlack;
  if (out.size() >= cap) return;
  out.append(part.substr(0, cap - out.size()));
}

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
    od::json_type item_type;
    if (auto e = item.type().get(item_type)) return e;
    if (item_type != od::json_type::object) continue;
    od::object object;
    if (auto e = item.get_object().get(object)) return e;
    TextView kind, text;
    for (auto field_result : object) {
      od::field field;
      if (auto e = std::move(field_result).get(field)) return e;
      std::string_view key;
      if (auto e = oj::field_key(field, key)) return e;
      if (key == "type") {
        if (auto e = oj::read_text(field.value(), kind)) return e;
      } else if (key == "text") {
        if (auto e = oj::read_text(field.value(), text)) return e;
      }
    }
    if (kind != "text" || !text) continue;
    if (block.has_result_text) append_capped(block.result_text, "\n", keep);
    block.has_result_text = true;
    append_capped(block.result_text, *text, keep);
  }
  return simdjson::SUCCESS;
}

error_code read_block(od::value& value, ContentBlock& block, std::size_t keep) {
  od::json_type type;
  if (auto e = value.type().get(type)) return e;
  if (type != od::json_type::object) return simdjson::SUCCESS;  // a block without a type
  od::object object;
  if (auto e = value.get_object().get(object)) return e;
  for (auto field_result : object) {
    od::field field;
    if (auto e = std::move(field_result).get(field)) return e;
    std::string_view key;
    if (auto e = oj::field_key(field, key)) return e;
    od::value& v = field.value();
    error_code e = simdjson::SUCCESS;
    if (key == "type") {
      e = oj::read_text(v, block.type);
    } else if (key == "text") {
      e = oj::read_text(v, block.text);
    } else if (key == "id") {
      e = oj::read_text(v, block.id);
    } else if (key == "name") {
      e = oj::read_text(v, block.name);
    } else if (key == "input") {
      block.has_input = true;
      block.input_json_faithful = true;
      block.input_json.clear();
      e = oj::append_compact_sorted(v, block.input_json, block.input_json_faithful);
    } else if (key == "tool_use_id") {
      e = oj::read_text(v, block.tool_use_id);
    } else if (key == "is_error") {
      e = oj::read_flag(v, block.is_error);
    } else if (key == "content") {
      e = read_tool_result_content(v, block, keep);
    }
    if (e) return e;
  }
  return simdjson::SUCCESS;
}

error_code read_usage(od::value& value, TranscriptMessage& m) {
  m.input_tokens.reset();
  m.output_tokens.reset();
  m.cache_creation_input_tokens.reset();
  m.cache_read_input_tokens.reset();
  m.service_tier.reset();
  od::json_type type;
  if (auto e = value.type().get(type)) return e;
  if (type != od::json_type::object) return simdjson::SUCCESS;
  od::object object;
  if (auto e = value.get_object().get(object)) return e;
  for (auto field_result : object) {
    od::field field;
    if (auto e = std::move(field_result).get(field)) return e;
    std::string_view key;
    if (auto e = oj::field_key(field, key)) return e;
    od::value& v = field.value();
    error_code e = simdjson::SUCCESS;
    if (key == "input_tokens") {
      e = oj::read_integer(v, m.input_tokens);
    } else if (key == "output_tokens") {
      e = oj::read_integer(v, m.output_tokens);
    } else if (key == "cache_creation_input_tokens") {
      e = oj::read_integer(v, m.cache_creation_input_tokens);
    } else if (key == "cache_read_input_tokens") {
      e = oj::read_integer(v, m.cache_read_input_tokens);
    } else if (key == "service_tier") {
      e = oj::read_text(v, m.service_tier);
    }
    if (e) return e;
  }
  return simdjson::SUCCESS;
}

error_code read_content(od::value& value, TranscriptMessage& m, std::size_t keep) {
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
    if (m.block_count == m.blocks.size()) {
      m.blocks.emplace_back();
    } else {
      m.blocks[m.block_count].clear();
    }
    if (auto e = read_block(item, m.blocks[m.block_count], keep)) return e;
    ++m.block_count;
  }
  return simdjson::SUCCESS;
}

error_code read_message(od::value& value, TranscriptMessage& m, std::size_t keep) {
  m.clear();
  od::json_type type;
  if (auto e = value.type().get(type)) return e;
  if (type != od::json_type::object) return simdjson::SUCCESS;
  od::object object;
  if (auto e = value.get_object().get(object)) return e;
  for (auto field_result : object) {
    od::field field;
    if (auto e = std::move(field_result).get(field)) return e;
    std::string_view key;
    if (auto e = oj::field_key(field, key)) return e;
    od::value& v = field.value();
    error_code e = simdjson::SUCCESS;
    if (key == "content") {
      e = read_content(v, m, keep);
    } else if (key == "role") {
      e = oj::read_text(v, m.role);
    } else if (key == "model") {
      e = oj::read_text(v, m.model);
    } else if (key == "stop_reason") {
      e = oj::read_text(v, m.stop_reason);
    } else if (key == "usage") {
      e = read_usage(v, m);
    }
    if (e) return e;
  }
  return simdjson::SUCCESS;
}

error_code read_progress_data(od::value& value, TranscriptLine& line) {
  line.data_type.reset();
  line.data_hook_event.reset();
  od::json_type type;
  if (auto e = value.type().get(type)) return e;
  if (type != od::json_type::object) return simdjson::SUCCESS;
  od::object object;
  if (auto e = value.get_object().get(object)) return e;
  for (auto field_result : object) {
    od::field field;
    if (auto e = std::move(field_result).get(field)) return e;
    std::string_view key;
    if (auto e = oj::field_key(field, key)) return e;
    error_code e = simdjson::SUCCESS;
    if (key == "type") {
      e = oj::read_text(field.value(), line.data_type);
    } else if (key == "hookEvent") {
      e = oj::read_text(field.value(), line.data_hook_event);
    }
    if (e) return e;
  }
  return simdjson::SUCCESS;
}

}  // namespace

bool read_transcript_line(std::string_view text, TranscriptLine& line, std::size_t result_keep) {
  line.clear();
  return oj::walk_json_object_line(text, [&](od::object& object) -> error_code {
    for (auto field_result : object) {
      od::field field;
      if (auto e = std::move(field_result).get(field)) return e;
      std::string_view key;
      if (auto e = oj::field_key(field, key)) return e;
      od::value& v = field.value();
      error_code e = simdjson::SUCCESS;
      switch (key.size()) {
        case 3:
          if (key == "cwd") e = oj::read_text(v, line.cwd);
          break;
        case 4:
          if (key == "type") {
            e = oj::read_text(v, line.type);
          } else if (key == "uuid") {
            e = oj::read_text(v, line.uuid);
          } else if (key == "data") {
            e = read_progress_data(v, line);
          }
          break;
        case 7:
          if (key == "version") {
            e = oj::read_text(v, line.version);
          } else if (key == "message") {
            e = read_message(v, line.message, result_keep);
          } else if (key == "agentId") {
            e = oj::read_text(v, line.agent_id);
          }
          break;
        case 8:
          if (key == "userType") e = oj::read_text(v, line.user_type);
          break;
        case 9:
          if (key == "gitBranch") {
            e = oj::read_text(v, line.git_branch);
          } else if (key == "timestamp") {
            e = oj::read_text(v, line.timestamp);
          } else if (key == "requestId") {
            e = oj::read_text(v, line.request_id);
          }
          break;
        case 10:
          if (key == "parentUuid") e = oj::read_text(v, line.parent_uuid);
          break;
        case 11:
          if (key == "isSidechain") e = oj::read_flag(v, line.is_sidechain);
          break;
        default:
          break;
      }
      if (e) return e;
    }
    return simdjson::SUCCESS;
  });
}

}  // namespace tw
