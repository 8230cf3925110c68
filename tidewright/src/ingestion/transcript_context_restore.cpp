/*
 * Replays the earlier lines one by one through the session parser, wanting only what they change
 * in the context.
 */
#include "tidewright/src/ingestion/transcript_context_restore.hpp"

#include <spdlog/spdlog.h>

#include "platform/fs/home.hpp"
#include "tidewright/src/ingestion/line_source.hpp"

namespace tw {

void restore_transcript_context(const std::filesystem::path& path, std::uint64_t offset, TranscriptContext& context) {
  auto st = read_lines_before(path, offset, [&](std::string_view line) {
    const std::string_view text = trim_line(line);
    if (!text.empty()) (void)parse_session_line(text, context);
  });
  // Not passed on: the caller parses on with the context as it stands.
  if (!st) spdlog::debug("Could not read the earlier lines of {}: {}", plat::path_text(path), st.error().message());
}

}  // namespace tw
