#pragma once
// Step 5 of the dialogue: the server's topics, the Claude ones among them, and one ingestion token
// per Claude topic.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/error/error.hpp"
#include "platform/json/json_value.hpp"
#include "tidewright/src/auth/http_client.hpp"
#include "tidewright/src/setup/setup_console.hpp"

namespace tw {

struct ClaudeTopic {
  std::string table_name;
  std::optional<std::int64_t> topic_id;   // none unless a positive integer
  std::optional<std::string> database;
};

// The objects of the topic array whose `table_name` begins "claude_", in array order.
std::vector<ClaudeTopic> claude_topics(const plat::json::Value& topics);

struct TokenOutcome {
  std::optional<std::string> catalog_name;
  std::map<std::string, std::string> topic_tokens;
  std::string auth_token;  // the first token created
};

// Lists the topics and creates the tokens, printing the step's lines. Ends with an error only for a
// transport failure of the list or an answer that does not decode.
plat::Result<TokenOutcome> create_topic_tokens(HttpClient& client, const std::string& base_url,
                                               const std::string& cookie, SetupConsole& console);

}  // namespace tw
