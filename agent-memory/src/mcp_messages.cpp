/*
 * Turns a line's text into a JsonRpcRequest and a JsonRpcResponse back into text. The id takes its
 * own path: append_id_json() renders it when the request is read, and write_jsonrpc_response()
 * later pastes that text in, while result and error go through write_compact(). The builders set
 * either result or error, not both; a failed tool call is still a result, marked with isError.
 */
#include "agent-memory/src/mcp_messages.hpp"

#include <array>
#include <map>

#include "platform/json/json_record.hpp"

namespace agent_memory {

namespace {

// Appends to `out` and calls itself for nested values, so an id of {"b":[1.0],"a":2} comes out as
// {"a":2,"b":[1.0]}.
void append_id_json(const plat::json::Value& value, std::string& out) {
  using Type = plat::json::Value::Type;
  switch (value.type) {
    case Type::Null: out += "null"; return;
    case Type::Bool: out += value.boolean ? "true" : "false"; return;
    case Type::Number: out += value.text; return;
    // Wrapping the text in a JsonDocument lets the writer add the quotes and escapes.
    case Type::String: out += write_compact(JsonDocument(value.text)); return;
    case Type::Array: {
      out += '[';
      for (std::size_t i = 0; i < value.items.size(); ++i) {
        if (i > 0) out += ',';
        append_id_json(value.items[i], out);
      }
      out += ']';
      return;
    }
    case Type::Object: {
      // std::string compares as unsigned bytes; a later member of the same name replaces the earlier.
      std::map<std::string, const plat::json::Value*> members;
      // The map points into `value` instead of copying members, which holds because `value` is not
      // changed during the walk.
      for (std::size_t i = 0; i < value.keys.size(); ++i) members[value.keys[i]] = &value.values[i];
      out += '{';
      bool first = true;
      for (const auto& [name, member] : members) {
        if (!first) out += ',';
        first = false;
        out += write_compact(JsonDocument(name));
        out += ':';
        append_id_json(*member, out);
      }
      out += '}';
      return;
    }
  }
}

JsonRpcResponse tool_result(JsonRpcId id, const JsonDocument& value, bool is_error) {
  // The document is sent as a string holding JSON, so {"a":1} travels as "{\"a\":1}" and the
  // client has to parse it a second time.
  JsonDocument content_item = {{"type", "text"}, {"text", write_compact(value)}};
  JsonDocument result = {{"content", JsonDocument::array({std::move(content_item)})}};
  if (is_error) result["isError"] = true;
  return {std::move(id), std::move(result), std::nullopt};
}

}  // namespace

// json_ has to start empty here, as the default "null" would otherwise stand in front of the
// appended id.
JsonRpcId::JsonRpcId(const plat::json::Value& value) : json_() { append_id_json(value, json_); }

plat::Result<JsonRpcRequest> read_jsonrpc_request(std::string_view text) {
  // The positions in this table are the indexes used on `rec` below: 0 jsonrpc, 1 id, 2 method, 3
  // params. The entries marked true must be present, which is why 0 and 2 are dereferenced without
  // a null test while 1 and 3 are tested.
  static constexpr std::array<plat::json::FieldSpec, 4> kFields{
      {{"jsonrpc", true}, {"id"}, {"method", true}, {"params"}}};
  auto value = plat::json::parse(text);
  if (!value) return plat::fail(value.error());
  if (!value->is_object()) return plat::fail(plat::json::invalid_type(*value, "struct JsonRpcRequest"));
  auto rec = plat::json::Record::read(*value, "struct JsonRpcRequest", kFields, plat::json::UnknownFields::Skip);
  if (!rec) return plat::fail(rec.error());
  JsonRpcRequest request;
  auto jsonrpc = plat::json::as_string(*(*rec)[0]);
  if (!jsonrpc) return plat::fail(jsonrpc.error());
  auto method = plat::json::as_string(*(*rec)[2]);
  if (!method) return plat::fail(method.error());
  request.jsonrpc = std::move(*jsonrpc);
  request.method = std::move(*method);
  if (const auto* id = (*rec)[1]; id != nullptr && !id->is_null()) request.id = JsonRpcId(*id);
  if (const auto* params = (*rec)[3]; params != nullptr && !params->is_null()) request.params = *params;
  return request;
}

std::string write_jsonrpc_response(const JsonRpcResponse& response) {
  // Assembled by hand because the id is finished JSON text, and because a sorted JsonDocument
  // would put id before jsonrpc.
  std::string out = "{\"jsonrpc\":\"2.0\",\"id\":";
  out += response.id.json();
  if (response.result) {
    out += ",\"result\":";
    out += write_compact(*response.result);
  }
  if (response.error) {
    out += ",\"error\":";
    out += write_compact(*response.error);
  }
  out += '}';
  return out;
}

JsonRpcResponse jsonrpc_error(JsonRpcId id, std::int64_t code, std::string_view message) {
  JsonDocument error = {{"code", code}, {"message", std::string(message)}};
  return {std::move(id), std::nullopt, std::move(error)};
}

JsonRpcResponse tool_text_result(JsonRpcId id, const JsonDocument& value) {
  return tool_result(std::move(id), value, false);
}

JsonRpcResponse tool_error_result(JsonRpcId id, const JsonDocument& value) {
  return tool_result(std::move(id), value, true);
}

}  // namespace agent_memory
