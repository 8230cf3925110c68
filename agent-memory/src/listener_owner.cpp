#include "agent-memory/src/listener_owner.hpp"

#include <unistd.h>

#include <charconv>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace agent_memory {

namespace {

constexpr std::string_view kListenState = "0A";

// Addresses (as the tables print them) at which a listener receives connections to 127.0.0.1.
bool accepts_loopback(std::string_view address, bool ipv6) {
  if (!ipv6) return address == "0100007F" || address == "00000000";
  return address == "00000000000000000000000000000000" ||  // ::
         address == "0000000000000000FFFF00000100007F" ||  // ::ffff:127.0.0.1
         address == "0000000000000000FFFF000000000000";    // ::ffff:0.0.0.0
}

std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

std::string read_table(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

ListenerCheck judge_listeners(std::string_view table, std::uint16_t port, uid_t uid, bool ipv6) {
  bool found = false;
  std::size_t pos = 0;
  bool header = true;
  while (pos < table.size()) {
    std::size_t end = table.find('\n', pos);
    if (end == std::string_view::npos) end = table.size();
    const std::string_view line = table.substr(pos, end - pos);
    pos = end + 1;
    if (header) {
      header = false;
      continue;
    }
    // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid ...
    const auto fields = fields_of(line);
    // The owner is read from fields[7], so a row needs at least eight fields.
    if (fields.size() < 8 || fields[3] != kListenState) continue;
    const std::string_view local = fields[1];
    const std::size_t colon = local.rfind(':');
    if (colon == std::string_view::npos) continue;
    unsigned local_port = 0;
    const std::string_view port_hex = local.substr(colon + 1);
    if (std::from_chars(port_hex.data(), port_hex.data() + port_hex.size(), local_port, 16).ec != std::errc() ||
        local_port != port || !accepts_loopback(local.substr(0, colon), ipv6)) {
      continue;
    }
    unsigned long owner = 0;
    const std::string_view uid_text = fields[7];
    // An owner that cannot be read counts as foreign, so a doubtful row leads to refusal.
    if (std::from_chars(uid_text.data(), uid_text.data() + uid_text.size(), owner).ec != std::errc() ||
        owner != static_cast<unsigned long>(uid)) {
      return ListenerCheck::Foreign;
    }
    // The scan goes on after an owned row, because a later row for the same port may have another
    // owner.
    found = true;
  }
  return found ? ListenerCheck::Owned : ListenerCheck::NoListener;
}

bool loopback_listener_is_own(std::uint16_t port) {
  const uid_t uid = ::getuid();
  const ListenerCheck v4 = judge_listeners(read_table("/proc/net/tcp"), port, uid, false);
  const ListenerCheck v6 = judge_listeners(read_table("/proc/net/tcp6"), port, uid, true);
  if (v4 == ListenerCheck::Foreign || v6 == ListenerCheck::Foreign) return false;
  return v4 == ListenerCheck::Owned || v6 == ListenerCheck::Owned;
}

}  // namespace agent_memory
