#include "tidewright/src/ingestion/codex_reading.hpp"

#include "tidewright/src/ingestion/line_source.hpp"

namespace tw {

plat::Result<CodexFileRead> read_codex_file(const std::filesystem::path& path, std::uint64_t start,
                                            CodexSessionParser& parser) {
  CodexFileRead out;
  out.lines.safe_offset = start;
  auto read = read_new_lines(path, start, [&](std::string_view line, std::uint64_t at) {
    auto records = parser.parse_line(line, at);
    if (!records) return;
    for (auto& r : *records) out.lines.records.push_back(std::move(r));
    out.lines.safe_offset = at + line.size();
    out.lines.snapshot = parser.resume_state(out.lines.safe_offset);
  });
  if (!read) return plat::fail(read.error());
  out.start = read->start;
  out.read = read->read;
  out.lines.end_offset = read->end;
  return out;
}

plat::Result<std::uint64_t> codex_file_size(const std::filesystem::path& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return plat::fail(plat::errno_error(ec.value()));
  return static_cast<std::uint64_t>(size);
}

}  // namespace tw
