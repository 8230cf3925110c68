/*
 * Finds the token for a topic, builds the bearer text from it and tests text for use in a header;
 * the functions share no state.
 */
#include "tidewright/src/ingestion/flight/flight_auth.hpp"

#include "tidewright/src/tables/table_catalog.hpp"

namespace tw::flight {

std::string choose_topic_token(std::string_view topic, const std::map<std::string, std::string>& topic_tokens,
                               const std::string& auth_token) {
  if (auto it = topic_tokens.find(sql_table_name(topic)); it != topic_tokens.end()) return it->second;
  if (auto it = topic_tokens.find(std::string(topic)); it != topic_tokens.end()) return it->second;
  return auth_token;
}

std::string bearer_value(std::string_view token) { return "Bearer " + std::string(token); }

bool is_valid_header_value(std::string_view value) {
  // An empty value passes, as there is no byte to refuse.
  for (unsigned char c : value) {
    if (c < 32 || c > 126) return false;
  }
  return true;
}

}  // namespace tw::flight
