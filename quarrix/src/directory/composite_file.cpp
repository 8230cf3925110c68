/*
 * Reads a body that holds sections back to back, then a table of contents, then the table's length
 * in four little-endian bytes. Opening works backwards from that length to the table and turns its
 * entries into a map from field and index to a byte range. A lookup then cuts the range out of the
 * section data, so a bad range shows up as an error only when its section is asked for.
 */
#include "quarrix/src/directory/composite_file.hpp"

#include <limits>
#include <string>
#include <vector>

#include "quarrix/common/vint.hpp"

namespace quarrix {

CompositeFile CompositeFile::empty() { return CompositeFile(FileSlice::empty(), {}); }

IoResult<CompositeFile> CompositeFile::open(const FileSlice& body) {
  const std::size_t len = body.len();
  // Also keeps len - 4 from wrapping below zero.
  if (len < 4) return io_fail(IoError::unexpected_eof());
  auto trailer = body.read_bytes_slice(len - 4, len);
  if (!trailer) return io_fail(trailer.error());
  const std::uint32_t toc_len = static_cast<std::uint32_t>((*trailer)[0]) |
                                (static_cast<std::uint32_t>((*trailer)[1]) << 8) |
                                (static_cast<std::uint32_t>((*trailer)[2]) << 16) |
                                (static_cast<std::uint32_t>((*trailer)[3]) << 24);
  // Has to come before the subtraction below, which would wrap if the table were longer than the
  // space before the trailer.
  if (toc_len > len - 4) {
    return io_fail(IoError::invalid_data("composite file: table of contents of " + std::to_string(toc_len) +
                                         " bytes does not fit a body of " + std::to_string(len) + " bytes"));
  }
  const std::size_t sections_len = len - 4 - toc_len;
  auto toc = body.read_bytes_slice(sections_len, len - 4);
  if (!toc) return io_fail(toc.error());
  // The cursor only views the bytes of toc, which must outlive the decoding loop.
  std::span<const std::uint8_t> cursor = toc->as_slice();
  auto count = vint_read_u64(cursor);
  if (!count) return io_fail(count.error());
  std::vector<std::uint64_t> starts;
  std::vector<FileAddr> addrs;
  // Each entry takes at least six bytes; the count alone never sizes a buffer.
  starts.reserve(std::min<std::uint64_t>(*count, cursor.size() / 6 + 1));
  // Entries store the distance from the previous start, not the start itself: distances 0, 10 and
  // 5 give starts 0, 10 and 15.
  std::uint64_t start = 0;
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto diff = vint_read_u64(cursor);
    if (!diff) return io_fail(diff.error());
    // Tested before the addition, because a wrapped sum would look like a valid smaller offset.
    if (*diff > std::numeric_limits<std::uint64_t>::max() - start) {
      return io_fail(IoError::invalid_data("composite file: section offset overflows"));
    }
    start += *diff;
    if (cursor.size() < 4) return io_fail(IoError::unexpected_eof());
    const std::uint32_t field = static_cast<std::uint32_t>(cursor[0]) | (static_cast<std::uint32_t>(cursor[1]) << 8) |
                                (static_cast<std::uint32_t>(cursor[2]) << 16) |
                                (static_cast<std::uint32_t>(cursor[3]) << 24);
    cursor = cursor.subspan(4);
    auto idx = vint_read_u64(cursor);
    if (!idx) return io_fail(idx.error());
    starts.push_back(start);
    addrs.push_back({field, *idx});
  }
  // Entries carry no length, so each section ends where the next starts and the last one ends with
  // the section data. With starts 0, 10, 15 and 40 bytes of sections, the ranges are 0-10, 10-15
  // and 15-40. This extra element also makes starts[i + 1] valid for the last entry.
  starts.push_back(sections_len);
  std::unordered_map<FileAddr, ByteRange, FileAddrHash> offsets;
  for (std::size_t i = 0; i < addrs.size(); ++i) {
    // A later entry for the same address replaces the earlier one. Ranges are checked on lookup.
    offsets[addrs[i]] = ByteRange{static_cast<std::size_t>(starts[i]), static_cast<std::size_t>(starts[i + 1])};
  }
  return CompositeFile(body.slice(0, sections_len), std::move(offsets));
}

IoResult<std::optional<FileSlice>> CompositeFile::open_read_with_idx(std::uint32_t field, std::uint64_t idx) const {
  auto it = offsets_.find({field, idx});
  // An unknown address is a success with an empty optional; an error means the entry exists but
  // its range does not fit the data.
  if (it == offsets_.end()) return std::optional<FileSlice>();
  auto section = data_.try_slice(it->second.start, it->second.end);
  if (!section) {
    return io_fail(IoError::invalid_data("composite file: section of field " + std::to_string(field) +
                                         " lies outside the data"));
  }
  return std::optional<FileSlice>(*section);
}

}  // namespace quarrix
