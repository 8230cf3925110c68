/*
 * Looks up the stored offset and mark for a line file, choosing for subagent transcripts between
 * two topics.
 */
#include "tidewright/src/ingestion/stored_reading.hpp"

#include "tidewright/src/ingestion/sources.hpp"

namespace tw {

StoredReading stored_reading(const BackfillState& state, std::string_view topic, const std::string& key) {
  const std::string name(topic);
  return {state.file_offset(name, key), state.file_mark(name, key)};
}

StoredReading transcript_reading(const BackfillState& state, const std::filesystem::path& path,
                                 const std::string& key) {
  if (is_subagent_path(path)) {
    auto t = state.topics.find("claude.conversations");
    // Presence decides, not the value: a stored offset of 0 still counts as the file's own entry.
    const bool has_own = t != state.topics.end() && t->second.file_offsets.count(key) != 0;
    if (!has_own) return stored_reading(state, kSubagentOffsetTopic, key);
  }
  return stored_reading(state, "claude.conversations", key);
}

}  // namespace tw
