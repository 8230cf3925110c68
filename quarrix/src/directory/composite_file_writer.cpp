/*
 * Streams section bytes straight to the write handle and keeps only addresses and start offsets in
 * memory. written_ is the file position that open_section records, so every byte has to pass
 * through write to keep later offsets right. Sections are recorded in file order, and close turns
 * their starts into the table behind the last one.
 */
#include "quarrix/src/directory/composite_file_writer.hpp"

#include <stdexcept>
#include <string>

#include "quarrix/common/vint.hpp"

namespace quarrix {

void CompositeFileWriter::open_section(std::uint32_t field, std::uint64_t idx) {
  const FileAddr addr{field, idx};
  if (!opened_.insert(addr).second) {
    throw std::logic_error("composite file: section (" + std::to_string(field) + ", " + std::to_string(idx) +
                           ") opened twice");
  }
  sections_.emplace_back(addr, written_);
}

IoStatus CompositeFileWriter::write(std::span<const std::uint8_t> bytes) {
  auto done = out_.write_all(bytes);
  if (!done) return done;
  written_ += bytes.size();
  return {};
}

IoStatus CompositeFileWriter::write_whole_section(std::uint32_t field, std::span<const std::uint8_t> bytes) {
  open_section(field, 0);
  if (auto done = write(bytes); !done) return done;
  return out_.flush();
}

IoStatus CompositeFileWriter::close() {
  const std::uint64_t toc_start = written_;
  std::vector<std::uint8_t> toc;
  vint_write_u64(sections_.size(), toc);
  std::uint64_t previous = 0;
  for (const auto& [addr, start] : sections_) {
    // Starts never decrease, so the unsigned difference cannot wrap: sections at 0, 10 and 25 are
    // stored as 0, 10 and 15.
    vint_write_u64(start - previous, toc);
    previous = start;
    for (int i = 0; i < 4; ++i) toc.push_back(static_cast<std::uint8_t>(addr.field >> (8 * i)));
    vint_write_u64(addr.idx, toc);
  }
  if (auto done = write(toc); !done) return done;
  // Taken before the length is written, so its own four bytes are not counted.
  const auto toc_len = static_cast<std::uint32_t>(written_ - toc_start);
  std::uint8_t len_bytes[4];
  for (int i = 0; i < 4; ++i) len_bytes[i] = static_cast<std::uint8_t>(toc_len >> (8 * i));
  if (auto done = write(len_bytes); !done) return done;
  if (auto done = out_.flush(); !done) return done;
  return out_.terminate();
}

}  // namespace quarrix
