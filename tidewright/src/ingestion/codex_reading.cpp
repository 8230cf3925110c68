/*
 * Reads the part of a session file past a known offset. One open reader first checks the file
 * against its stored mark, then feeds the new lines to the parser, and last fingerprints the
 * places that were reached.
 */
#include "tidewright/src/ingestion/codex_reading.hpp"

#include <spdlog/spdlog.h>

#include "platform/fs/home.hpp"
#include "platform/fs/line_reader.hpp"
#include "tidewright/src/ingestion/file_marks.hpp"

namespace tw {

plat::Result<CodexFileRead> read_codex_file(const std::filesystem::path& path, std::uint64_t start,
                                            CodexSessionParser& parser, const FileMark* known,
                                            plat::FinalLine final_line) {
  CodexFileRead out;
  out.start = start;
  auto reader = plat::LineReader::open(path, final_line);
  if (!reader) return plat::fail(reader.error());
  auto size = reader->size();
  if (!size) return plat::fail(size.error());
  // This comes before the seek and the first line, so a file that fails the check leaves `parser`
  // untouched and the result carries no marks.
  auto restart = restart_reason(*reader, *size, start, known);
  if (!restart) return plat::fail(restart.error());
  if (*restart) {
    out.restarted = *restart;
    return out;
  }
  auto identity = changed_identity(*reader, known);
  if (!identity) return plat::fail(identity.error());
  out.new_identity = *identity;
  if (start > 0) {
    if (auto st = reader->seek(start); !st) return plat::fail(st.error());
  }
  auto lines = read_codex_lines([&] { return reader->next_line(); }, start, parser);
  if (!lines) return plat::fail(lines.error());
  for (const auto at : lines->invalid_lines) {
    spdlog::warn("Skipping a line that is not valid UTF-8 in {} at byte {}", plat::path_text(path), at);
  }
  out.read = lines->end_offset > start;
  auto end_mark = mark_file(*reader, lines->end_offset);
  if (!end_mark) return plat::fail(end_mark.error());
  // Without a snapshot `mark` stays empty. With start 100, a turn closed at 180 and the last line
  // ending at 240, `mark` is taken at 180 and `end_mark` at 240; when both offsets are 240, one
  // fingerprinting serves for both.
  if (lines->snapshot) {
    if (lines->safe_offset == lines->end_offset) {
      out.mark = *end_mark;
    } else {
      auto mark = mark_file(*reader, lines->safe_offset);
      if (!mark) return plat::fail(mark.error());
      out.mark = std::move(*mark);
    }
  }
  out.end_mark = std::move(*end_mark);
  out.lines = std::move(*lines);
  return out;
}

plat::Result<std::uint64_t> codex_file_size(const std::filesystem::path& path) {
  std::error_code ec;
  // The error_code overload reports a failure through `ec` instead of throwing, so a missing file
  // comes back as an ordinary error.
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return plat::fail(plat::errno_error(ec.value()));
  return static_cast<std::uint64_t>(size);
}

}  // namespace tw
