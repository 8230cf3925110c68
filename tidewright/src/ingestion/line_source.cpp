/*
 * Two readers of new lines share one template, which picks the start, walks the lines and marks
 * the file where it stopped; they differ only in when a line's UTF-8 is checked. The first checks
 * before its callback, the second only after its callback has refused the line. The template's
 * callback gets views from the line reader. A separate function rereads the lines up to a stored
 * offset and skips invalid ones silently.
 */
#include "tidewright/src/ingestion/line_source.hpp"

#include <simdjson.h>
#include <spdlog/spdlog.h>

#include "platform/fs/home.hpp"
#include "platform/fs/line_reader.hpp"
#include "tidewright/src/ingestion/file_marks.hpp"

namespace tw {

namespace {

// Well-formed UTF-8 (as `plat::is_valid_utf8` checks it), with the vector unit the CPU has: every line
// of every source passes here.
bool valid_line_text(std::string_view line) { return simdjson::validate_utf8(line.data(), line.size()); }

}  // namespace

// The result is a view into `line`, valid only as long as its text. For "  ab\n", `first` is 2 and
// `last` is 3, so two characters from index 2 remain.
std::string_view trim_line(std::string_view line) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const auto first = line.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  const auto last = line.find_last_not_of(kSpace);
  return line.substr(first, last - first + 1);
}

namespace {

// `read_new_json_lines` promises simdjson `kPadding` bytes beyond each line, so a smaller padding
// must not compile.
static_assert(plat::LineReader::kPadding >= simdjson::SIMDJSON_PADDING);

void warn_invalid_line(const std::filesystem::path& path, std::uint64_t at) {
  spdlog::warn("Skipping a line that is not valid UTF-8 in {} at byte {}", plat::path_text(path), at);
}

// Reads the lines after `offset`, handing each with its start to `on_line(line, at)`, until the end
// or `max_lines` lines.
template <typename OnLine>
plat::Result<LineRead> read_lines_after(const std::filesystem::path& path, std::uint64_t offset,
                                        const FileMark* known, std::uint64_t max_lines, plat::FinalLine final_line,
                                        OnLine&& on_line) {
  auto reader = plat::LineReader::open(path, final_line);
  if (!reader) return plat::fail(reader.error());
  auto size = reader->size();
  if (!size) return plat::fail(size.error());
  LineRead r;
  // The start must be settled before the seek: a restart drops the stored offset, and only a file
  // that is still the same one can have a new identity to report.
  auto restart = restart_reason(*reader, *size, offset, known);
  if (!restart) return plat::fail(restart.error());
  if (*restart) {
    r.restarted = *restart;
    offset = 0;
  } else {
    auto identity = changed_identity(*reader, known);
    if (!identity) return plat::fail(identity.error());
    r.new_identity = *identity;
  }
  r.start = offset;
  r.end = r.start;
  // With nothing to read, `read` stays false and there is no mark, but `restarted` or
  // `new_identity` may still be set.
  if (r.start >= *size) return r;
  if (r.start > 0) {
    if (auto st = reader->seek(r.start); !st) return plat::fail(st.error());
  }
  r.read = true;
  for (std::uint64_t lines = 0;; ++lines) {
    // The limit is tested before the next line is fetched, so a file of exactly two lines read
    // with `max_lines` 2 also reports `more`.
    if (lines == max_lines) {
      r.more = true;
      break;
    }
    // Taken before `next_line`, which moves the position past the line.
    const std::uint64_t at = reader->position();
    auto line = reader->next_line();
    if (!line) return plat::fail(line.error());
    if (!*line) break;
    on_line(**line, at);
  }
  r.end = reader->position();
  auto mark = mark_file(*reader, r.end);
  if (!mark) return plat::fail(mark.error());
  r.mark = std::move(*mark);
  return r;
}

}  // namespace

plat::Result<LineRead> read_new_lines(const std::filesystem::path& path, std::uint64_t offset,
                                      const std::function<void(std::string_view, std::uint64_t)>& on_line,
                                      const FileMark* known, std::uint64_t max_lines, plat::FinalLine final_line) {
  return read_lines_after(path, offset, known, max_lines, final_line, [&](std::string_view line, std::uint64_t at) {
    if (!valid_line_text(line)) {
      warn_invalid_line(path, at);
      return;
    }
    on_line(line, at);
  });
}

plat::Result<LineRead> read_new_json_lines(
    const std::filesystem::path& path, std::uint64_t offset,
    const std::function<bool(simdjson::padded_string_view, std::uint64_t)>& on_line, const FileMark* known,
    std::uint64_t max_lines, plat::FinalLine final_line) {
  return read_lines_after(path, offset, known, max_lines, final_line, [&](std::string_view line, std::uint64_t at) {
    const simdjson::padded_string_view padded(line.data(), line.size(), line.size() + plat::LineReader::kPadding);
    // The UTF-8 check runs only for refused lines, so accepted ones are not scanned a second time.
    if (!on_line(padded, at) && !valid_line_text(line)) warn_invalid_line(path, at);
  });
}

plat::Status read_lines_before(const std::filesystem::path& path, std::uint64_t end,
                               const std::function<void(std::string_view line)>& on_line) {
  auto reader = plat::LineReader::open(path);
  if (!reader) return plat::fail(reader.error());
  while (reader->position() < end) {
    auto line = reader->next_line();
    if (!line) return plat::fail(line.error());
    // A line that crosses `end` is dropped: with lines ending at bytes 10 and 25 and `end` at 20,
    // only the first is handed out.
    if (!*line || reader->position() > end) break;
    if (valid_line_text(**line)) on_line(**line);
  }
  return {};
}

}  // namespace tw
