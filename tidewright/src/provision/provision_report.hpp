#pragma once
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tw {

// What one provisioning run did.
struct ProvisionReport {
  std::vector<std::string> tables_created;
  std::vector<std::string> tables_skipped;
  std::vector<std::string> fts_enabled;
  std::vector<std::pair<std::string, std::string>> errors;  // table name, message
  std::optional<std::string> polytarn_created;
};

}  // namespace tw
