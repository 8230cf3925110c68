#pragma once
// Which bearer token a topic's Flight calls carry, and whether it can travel as a header.

#include <map>
#include <string>
#include <string_view>

namespace tw::flight {

// First match wins: `topic_tokens` under the table name (the topic with "." as "_"), then under
// the topic as written, then `auth_token`. An entry that is present but empty ends the search:
// the result is then empty, meaning "no authorization header".
std::string choose_topic_token(std::string_view topic, const std::map<std::string, std::string>& topic_tokens,
                               const std::string& auth_token);

// The `authorization` value for a non-empty token: "Bearer <token>".
std::string bearer_value(std::string_view token);

// Whether `value` may be sent as a gRPC header value: printable ASCII only (32 to 126). Control
// characters, tab, DEL and bytes above 127 are refused; gRPC itself cannot carry them.
bool is_valid_header_value(std::string_view value);

}  // namespace tw::flight
