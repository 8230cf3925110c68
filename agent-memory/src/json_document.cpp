/*
 * Binds the platform's JSON conversion and its sorted, compact writer to the JsonDocument type.
 */
#include "agent-memory/src/json_document.hpp"

#include "platform/json/json_to_nlohmann.hpp"

namespace agent_memory {

plat::Result<JsonDocument> to_document(const plat::json::Value& value) {
  return plat::json::to_nlohmann<JsonDocument>(value);
}

std::string write_compact(const JsonDocument& value) { return plat::json::to_compact_sorted(value); }

}  // namespace agent_memory
