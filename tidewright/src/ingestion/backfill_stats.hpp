#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tw {

// What one backfill run did.
struct BackfillStats {
  std::vector<std::string> topics;                           // processed, in order
  std::vector<std::pair<std::string, std::string>> errors;   // failing subject, message
  std::vector<std::string> undelivered_topics;               // topics the server did not confirm
  std::optional<std::string> state_not_saved;  // why the last save of state.json failed, when it did
  std::vector<std::string> unsaved_topics;     // confirmed topics whose offsets that save did not store
  std::uint64_t records = 0;  // of the topics the server confirmed
  std::uint64_t batches = 0;
  std::uint64_t bytes = 0;
  double elapsed_secs = 0.0;

  // A run that left records unconfirmed or could not save what it confirmed.
  bool failed() const { return !undelivered_topics.empty() || state_not_saved.has_value(); }
};

}  // namespace tw
