/*
 * Opens a columnar file from its end: the footer gives the length of the name table, and what
 * precedes that table is column data. A table key is the column name, a separator byte and a type
 * code, and its value is the column's byte range in the data. Lookups by name, by path root and
 * over all columns turn into key ranges for one shared scan, which checks entries and builds the
 * handles.
 */
#include "quarrix/columnar/reader/columnar_reader.hpp"

#include <cstring>

#include "quarrix/columnar/writer/column_serializer.hpp"

namespace quarrix::columnar {
namespace {

// Builds range bounds. For "ab", the bounds "ab" + 0 and "ab" + 1 enclose the keys of "ab" in
// every type but not those of "abc", whose third byte is above 1.
std::vector<std::uint8_t> name_with(std::string_view name, std::uint8_t last) {
  std::vector<std::uint8_t> key(name.begin(), name.end());
  key.push_back(last);
  return key;
}

std::string lossy_utf8(std::span<const std::uint8_t> s) {
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    const std::uint8_t c = s[i];
    // n is the number of continuation bytes the lead byte announces, with 99 marking a byte that
    // cannot start a character. Bytes C3 A9 give n = 1 and cp = (3 << 6) | 0x29 = 0xE9.
    std::size_t n = c < 0x80 ? 0 : (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : (c & 0xF8) == 0xF0 ? 3 : 99;
    bool ok = n != 99 && i + n < s.size();
    std::uint32_t cp = n == 0 ? c : n == 1 ? (c & 0x1Fu) : n == 2 ? (c & 0x0Fu) : (c & 0x07u);
    for (std::size_t k = 1; ok && k <= n; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) ok = false;
      else cp = (cp << 6) | (s[i + k] & 0x3Fu);
    }
    // Rejects overlong forms, values past the Unicode range and surrogates, which the bit patterns
    // alone let through.
    if (ok && ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
               (cp >= 0xD800 && cp <= 0xDFFF)))
      ok = false;
    if (ok) {
      out.append(reinterpret_cast<const char*>(s.data() + i), n + 1);
      i += n + 1;
    } else {
      // One replacement character stands for one bad byte, and decoding resumes at the next byte,
      // so C0 80 becomes two. Different raw names can therefore end up as the same text.
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

}  // namespace

IoResult<std::shared_ptr<const ColumnarReader>> ColumnarReader::open(const FileSlice& file) {
  // Checked before the subtraction below, which would wrap for a shorter file.
  if (file.len() < kColumnarFooterLen) return io_fail(IoError::invalid_data("Corrupted columnar file: shorter than its footer"));
  auto [body, footer_slice] = file.split(file.len() - kColumnarFooterLen);
  auto footer = footer_slice.read_bytes();
  if (!footer) return io_fail(footer.error());
  std::uint64_t dict_len;
  std::uint32_t num_rows, version, magic;
  // The fields lie back to back at offsets 0, 8, 12 and 16, and are copied in the host's byte
  // order.
  std::memcpy(&dict_len, footer->data(), 8);
  std::memcpy(&num_rows, footer->data() + 8, 4);
  std::memcpy(&version, footer->data() + 12, 4);
  std::memcpy(&magic, footer->data() + 16, 4);
  if (magic != kColumnarMagic || (version != 1 && version != 2)) return io_fail(IoError::invalid_data("Invalid data"));
  // Keeps the split position from wrapping when the stored length is larger than the body.
  if (dict_len > body.len()) return io_fail(IoError::invalid_data("Corrupted columnar file: name table exceeds the file"));
  auto [data, names_slice] = body.split(body.len() - dict_len);
  auto names = sstable::SSTableDictionary::open(names_slice, sstable::ValueKind::Range);
  if (!names) return io_fail(names.error());
  return std::make_shared<const ColumnarReader>(std::move(*names), std::move(data), version, num_rows);
}

// Gathers the handles in key order. The first bad entry fails the whole call, so callers get no
// partial list.
IoResult<std::vector<std::pair<std::vector<std::uint8_t>, ColumnHandle>>> ColumnarReader::stream(
    const sstable::Bound& lower, const sstable::Bound& upper) const {
  auto streamer = names_->stream_range(lower, upper);
  if (!streamer) return io_fail(streamer.error());
  std::vector<std::pair<std::vector<std::uint8_t>, ColumnHandle>> out;
  while (true) {
    auto more = streamer->advance();
    if (!more) return io_fail(more.error());
    if (!*more) break;
    const auto key = streamer->key();
    if (key.empty()) return io_fail(IoError::invalid_data("Empty column name."));
    const auto type = column_type_from_code(key.back());
    if (!type) return io_fail(IoError::invalid_data("Unknown column code `" + std::to_string(key.back()) + "`"));
    const auto range = streamer->value();
    // The order of start and end is tested first, so a reversed range ends in the same error as
    // one outside the data.
    auto slice = range.start <= range.end ? data_.try_slice(range.start, range.end) : std::nullopt;
    if (!slice) return io_fail(IoError::invalid_data("Corrupted columnar file: column range outside the column data"));
    out.emplace_back(std::vector<std::uint8_t>(key.begin(), key.end()), ColumnHandle(std::move(*slice), version_, *type));
  }
  return out;
}

// One name can yield several columns, one per type code. An unknown name gives an empty list, not
// an error.
IoResult<std::vector<ColumnHandle>> ColumnarReader::read_columns(std::string_view name) const {
  auto found = stream(sstable::Bound::included(name_with(name, 0)), sstable::Bound::excluded(name_with(name, 1)));
  if (!found) return io_fail(found.error());
  std::vector<ColumnHandle> out;
  for (auto& [key, handle] : *found) out.push_back(std::move(handle));
  return out;
}

// Separator byte 1 after the root, in place of 0, selects the keys that continue below it; the
// column stored under the root name itself is left out.
IoResult<std::vector<ColumnHandle>> ColumnarReader::read_path_columns(std::string_view root) const {
  auto found = stream(sstable::Bound::included(name_with(root, 1)), sstable::Bound::excluded(name_with(root, 2)));
  if (!found) return io_fail(found.error());
  std::vector<ColumnHandle> out;
  for (auto& [key, handle] : *found) out.push_back(std::move(handle));
  return out;
}

IoResult<std::vector<std::pair<std::string, ColumnHandle>>> ColumnarReader::enumerate_columns() const {
  auto found = stream(sstable::Bound::unbounded(), sstable::Bound::unbounded());
  if (!found) return io_fail(found.error());
  std::vector<std::pair<std::string, ColumnHandle>> out;
  for (auto& [key, handle] : *found) {
    // The scan only guarantees a non-empty key, and size() - 2 would wrap on a single byte. The
    // two bytes cut off are the separator and the type code.
    if (key.size() < 2) return io_fail(IoError::invalid_data("Corrupted columnar file: column key too short"));
    out.emplace_back(lossy_utf8(std::span(key).first(key.size() - 2)), std::move(handle));
  }
  return out;
}

}  // namespace quarrix::columnar
