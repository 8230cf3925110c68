/*
 * Opening a column peels its bytes from the back: the last four bytes give the length of the
 * leading part, and what lies between is the rest. Bytes and string columns go through this twice,
 * first to cut off the term dictionary and then, as a plain u64 column of ordinals, to part the
 * column index from the values. Columns opened through open_column, and IP address columns, leave
 * only after check_rows has compared index and values. Failures come back as IoResult errors, so a
 * caller gets either a whole column or none.
 */
#include "quarrix/columnar/reader/typed_column.hpp"

#include <cstring>

#include "quarrix/columnar/column_values/compact_space.hpp"
#include "quarrix/columnar/column_values/u64_codecs.hpp"
#include "quarrix/columnar/reader/columnar_reader.hpp"
#include "quarrix/common/file_slice.hpp"

namespace quarrix::columnar {
namespace {

// For ten bytes ending in 1, 0, 0, 0 the index is byte 0 and the values are bytes 1 to 5. The
// length is copied out with memcpy because the trailer can start at any alignment.
IoResult<std::pair<ColumnIndex, OwnedBytes>> split_column(const OwnedBytes& bytes, std::uint32_t version) {
  if (bytes.len() < 4) return io_fail(IoError::invalid_data("Corrupted column: shorter than its trailer"));
  std::uint32_t index_len;
  std::memcpy(&index_len, bytes.data() + bytes.len() - 4, 4);
  // The subtraction cannot wrap, as shorter inputs were turned away above. Without this bound the
  // two slices below would reach past the column.
  if (index_len > bytes.len() - 4) return io_fail(IoError::invalid_data("Corrupted column: index length exceeds the column"));
  auto index = ColumnIndex::open(bytes.slice(0, index_len), version);
  if (!index) return io_fail(index.error());
  return std::pair{std::move(*index), bytes.slice(index_len, bytes.len() - 4)};
}

// Each lead byte sets how many continuation bytes follow and supplies the top bits of the code
// point. For C3 28 one continuation byte is due, but 28 lacks the 10xxxxxx pattern, so the answer
// is false. Empty input is valid.
bool valid_utf8(std::span<const std::uint8_t> s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const std::uint8_t c = s[i];
    std::size_t n;
    std::uint32_t cp;
    if (c < 0x80) { ++i; continue; }
    if ((c & 0xE0) == 0xC0) { n = 1; cp = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { n = 2; cp = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { n = 3; cp = c & 0x07; }
    else return false;
    for (std::size_t k = 1; k <= n; ++k) {
      if (i + k >= s.size() || (s[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    // Well-formed bit patterns can still be invalid: C0 80 decodes to 0, which must be written in
    // one byte. Surrogates and values above 10FFFF are refused here too.
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n + 1;
  }
  return true;
}

// The rows the index hands out must be rows the values have.
template <typename T>
IoStatus check_rows(const ColumnIndex& index, const ColumnValues<T>& values) {
  // Stays unset for an index that is neither optional nor multivalued, and for a multivalued one
  // without start rows; the comparison is then skipped.
  std::optional<std::uint64_t> rows;
  if (const auto* o = std::get_if<OptionalIndex>(&index.variant())) rows = o->num_non_null();
  if (const auto* m = std::get_if<MultivaluedIndex>(&index.variant())) {
    const auto& starts = *m->start_rows();
    // The last start row closes the last document's range and so equals the total: starts 0, 3, 5
    // mean five rows.
    if (starts.num_rows() > 0) rows = starts.get_val(starts.num_rows() - 1);
  }
  if (rows && *rows != values.num_rows())
    return io_fail(IoError::invalid_data("Corrupted column: its index and its values disagree on the row count"));
  return {};
}

}  // namespace

template <typename T>
IoResult<Column<T>> open_column(const OwnedBytes& bytes, std::uint32_t version) {
  auto parts = split_column(bytes, version);
  if (!parts) return io_fail(parts.error());
  auto values = open_column_values<T>(parts->second);
  if (!values) return io_fail(values.error());
  if (auto s = check_rows(parts->first, **values); !s) return io_fail(s.error());
  return Column<T>{std::move(parts->first), std::move(*values)};
}

// The template body lives in this source file, so other files can link only against the types
// instantiated here. A new value type needs its own line. IP address columns are absent because
// open_bytes assembles them itself.
template IoResult<Column<std::uint64_t>> open_column(const OwnedBytes&, std::uint32_t);
template IoResult<Column<std::int64_t>> open_column(const OwnedBytes&, std::uint32_t);
template IoResult<Column<double>> open_column(const OwnedBytes&, std::uint32_t);
template IoResult<Column<bool>> open_column(const OwnedBytes&, std::uint32_t);
template IoResult<Column<DateTime>> open_column(const OwnedBytes&, std::uint32_t);

IoResult<DictionaryColumn> DictionaryColumn::open(const OwnedBytes& bytes, std::uint32_t version) {
  if (bytes.len() < 4) return io_fail(IoError::invalid_data("Corrupted dictionary column: shorter than its trailer"));
  std::uint32_t dict_len;
  std::memcpy(&dict_len, bytes.data() + bytes.len() - 4, 4);
  if (dict_len > bytes.len() - 4)
    return io_fail(IoError::invalid_data("Corrupted dictionary column: dictionary length exceeds the column"));
  auto dictionary = sstable::SSTableDictionary::open(FileSlice(bytes.slice(0, dict_len)));
  if (!dictionary) return io_fail(dictionary.error());
  // The remainder is a complete u64 column with its own index length at the end, so the ordinary
  // path opens it.
  auto ords = open_column<std::uint64_t>(bytes.slice(dict_len, bytes.len() - 4), version);
  if (!ords) return io_fail(ords.error());
  return DictionaryColumn(std::move(*dictionary), std::move(*ords));
}

IoResult<bool> DictionaryColumn::bytes_for_ord(std::uint64_t ord, std::vector<std::uint8_t>& out) const {
  out.clear();
  return dictionary_->ord_to_term(ord, out);
}

IoResult<bool> DictionaryColumn::text_for_ord(std::uint64_t ord, std::string& out) const {
  out.clear();
  // The term is decoded into a local buffer, so that out stays empty when the check below fails.
  std::vector<std::uint8_t> bytes;
  auto found = dictionary_->ord_to_term(ord, bytes);
  // Passes on both a read error and a plain false for an ordinal without a term.
  if (!found || !*found) return found;
  if (!valid_utf8(bytes)) return io_fail(IoError::invalid_data("Not valid utf-8"));
  out.assign(bytes.begin(), bytes.end());
  return true;
}

IoResult<TypedColumn> TypedColumn::open(const ColumnHandle& handle) {
  auto bytes = handle.bytes_slice().read_bytes();
  if (!bytes) return io_fail(bytes.error());
  return open_bytes(*bytes, handle.column_type(), handle.columnar_version());
}

IoResult<TypedColumn> TypedColumn::open_bytes(const OwnedBytes& bytes, ColumnType type, std::uint32_t version) {
  // Takes the result of any column type and either forwards its error or moves the column into the
  // variant, keeping the type code beside it. The code matters for Bytes and Str, which share one
  // alternative.
  auto wrap = [&](auto result) -> IoResult<TypedColumn> {
    if (!result) return io_fail(result.error());
    return TypedColumn(type, Variant(std::move(*result)));
  };
  switch (type) {
    case ColumnType::Bytes:
    case ColumnType::Str: return wrap(DictionaryColumn::open(bytes, version));
    case ColumnType::I64: return wrap(open_column<std::int64_t>(bytes, version));
    case ColumnType::U64: return wrap(open_column<std::uint64_t>(bytes, version));
    case ColumnType::F64: return wrap(open_column<double>(bytes, version));
    case ColumnType::Bool: return wrap(open_column<bool>(bytes, version));
    case ColumnType::DateTime: return wrap(open_column<DateTime>(bytes, version));
    // Addresses have a codec header and value class of their own, so this case repeats the steps
    // of open_column by hand, including the row check.
    case ColumnType::IpAddr: {
      auto parts = split_column(bytes, version);
      if (!parts) return io_fail(parts.error());
      OwnedBytes values = parts->second;
      if (auto h = read_u128_codec_header(values); !h) return io_fail(h.error());
      auto compact = CompactSpaceColumn::open(values);
      if (!compact) return io_fail(compact.error());
      auto ips = std::make_shared<IpAddrColumnValues>(*compact);
      if (auto s = check_rows(parts->first, *ips); !s) return io_fail(s.error());
      return TypedColumn(type, Variant(Column<Ipv6Addr>{std::move(parts->first),
                                                        std::move(ips)}));
    }
  }
  // Reached when the type holds a number that matches no case above.
  return io_fail(IoError::invalid_data("Unknown column type"));
}

}  // namespace quarrix::columnar
