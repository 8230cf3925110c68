/*
 * Writes the rules into a temporary directory, starts the Node server on them and reads back the
 * queries it logged, one JSON object per line.
 */
#include "tidewright/src/provision/tests/pg_gateway.hpp"

#include <fstream>
#include <sstream>

#include "platform/fs/files.hpp"

namespace tw::testing {

PgGateway::PgGateway(const nlohmann::json& rules) {
  // The rules must be on disk before the server starts, since it is only given their path.
  const auto rules_path = dir_.path() / "rules.json";
  (void)plat::write_file(rules_path, rules.dump());
  peer_.start(NODE_BIN, {std::string(PGWIRE_PEER_DIR) + "/server.js", rules_path.string(),
                         (dir_.path() / "queries.log").string(), "admin", "pw-Gate"});
}

std::string PgGateway::connection_string() const {
  return "host=127.0.0.1 port=" + std::to_string(peer_.port()) + " user=admin password=pw-Gate dbname=vesperline";
}

std::vector<LoggedQuery> PgGateway::queries() const {
  std::vector<LoggedQuery> out;
  // Read afresh on each call; without a log file the loop ends at once and the list is empty.
  std::ifstream in(dir_.path() / "queries.log");
  std::string line;
  while (std::getline(in, line)) {
    auto j = nlohmann::json::parse(line);
    out.push_back({j["connection"].get<int>(), j["query"].get<std::string>()});
  }
  return out;
}

}  // namespace tw::testing
