#pragma once
// A transcript read from a stored offset starts with a context that has not seen the earlier lines:
// tool uses still waiting for their results, the session's facts. Reading those lines again, without
// keeping their records, gives the context back.

#include <cstdint>
#include <filesystem>

#include "tidewright/src/parser/transcript_reader.hpp"

namespace tw {

// Feeds the transcript's lines before `offset` through `context`, dropping their records. A file that
// cannot be read leaves the context as it was (the reading that follows reports the problem).
void restore_transcript_context(const std::filesystem::path& path, std::uint64_t offset, TranscriptContext& context);

}  // namespace tw
