#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tw {

// What one backfill run did.
struct BackfillStats {
  std::vector<std::string> topics;                           // processed, in order
  std::vector<std::pair<std::string, std::string>> errors;   // failing subject, message
  std::vector<std::string> undelivered_topics;               // topics the server did not confirm
  std::uint64_t records = 0;  // of the topics the server confirmed
  std::uint64_t batches = 0;
  std::uint64_t bytes = 0;
  double elapsed_secs = 0.0;
};

}  // namespace tw
