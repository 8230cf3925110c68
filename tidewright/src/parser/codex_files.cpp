/*
 * Both functions judge a path by its name alone: one tests prefix and extension, the other cuts an
 * id off the end.
 */
#include "tidewright/src/parser/codex_files.hpp"

#include "tidewright/src/parser/file_inputs.hpp"

namespace tw {

bool is_codex_rollout_file(const std::filesystem::path& path) {
  const auto name = file_name_text(path);
  if (!name || name->size() < 8 || !name->starts_with("rollout-")) return false;
  const std::size_t dot = name->rfind('.');
  return dot != std::string::npos && dot != 0 && name->compare(dot + 1, std::string::npos, "jsonl") == 0;
}

std::string codex_session_id_from_path(const std::filesystem::path& path) {
  auto stem = file_stem_text(path);
  if (!stem) return {};
  if (stem->size() <= 35) return std::move(*stem);
  // A 40-byte stem is cut at byte 4. Continuation bytes there are skipped, so the id can be
  // shorter than 36 bytes.
  std::size_t start = stem->size() - 36;
  while (start < stem->size() && (static_cast<unsigned char>((*stem)[start]) & 0xC0) == 0x80) ++start;
  return stem->substr(start);
}

}  // namespace tw
