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
  std::uint64_t records = 0;
  std::uint64_t batches = 0;
  std::uint64_t bytes = 0;
  double elapsed_secs = 0.0;
};

}  // namespace tw
