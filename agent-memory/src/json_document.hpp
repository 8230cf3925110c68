#pragma once
// The owned JSON tree through which documents without a fixed record type are held (the app's output
// and error objects, request ids, tool values). Its objects keep their members in ascending byte
// order of their names, and it is written compactly in that order.

#include <string>

#include "platform/error/error.hpp"
#include "platform/json/json_value.hpp"
#include "platform/json/json_writer.hpp"

namespace agent_memory {

using JsonDocument = plat::json::SortedJson;

// Converts a parsed value. Integers stay integers (beyond 64 bits they become floating point); a
// number whose value is not finite is refused. When a member name repeats, the later value wins.
plat::Result<JsonDocument> to_document(const plat::json::Value& value);

// Compact, no white space, members in ascending byte order, non-ASCII characters unescaped.
std::string write_compact(const JsonDocument& value);

}  // namespace agent_memory
