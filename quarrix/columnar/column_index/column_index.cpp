/*
 * Maps documents to rows and rows back to documents, and reads and writes the stored form of that
 * mapping. ColumnIndex takes its form from a leading code byte and sends each query to it through
 * std::visit. The multivalued form adds a column of start rows, where two neighbouring entries
 * bound one document's rows. serialize_column_index writes the code byte and layout that the open
 * methods take apart, so both sides must change together.
 */
#include "quarrix/columnar/column_index/column_index.hpp"

#include <cstring>
#include <stdexcept>

#include "quarrix/columnar/column_values/u64_codecs.hpp"

namespace quarrix::columnar {
namespace {

template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// Feeds u32 start rows to the u64 column writer. Each walk restarts the wrapped sequence, so it
// can be repeated; only a reference is kept, so that sequence must outlive this object.
class WidenedRows final : public Iterable<std::uint64_t> {
 public:
  explicit WidenedRows(const Iterable<std::uint32_t>& rows) : rows_(rows) {}
  void for_each(const std::function<void(std::uint64_t)>& visit) const override {
    rows_.for_each([&](std::uint32_t r) { visit(r); });
  }

 private:
  const Iterable<std::uint32_t>& rows_;
};

}  // namespace

IoResult<MultivaluedIndex> MultivaluedIndex::open(const OwnedBytes& bytes) {
  if (bytes.len() < 4) return io_fail(IoError::invalid_data("Corrupted multivalued index: shorter than its trailer"));
  std::uint32_t opt_len;
  std::memcpy(&opt_len, bytes.data() + bytes.len() - 4, 4);
  if (opt_len > bytes.len() - 4)
    return io_fail(IoError::invalid_data("Corrupted multivalued index: optional part exceeds the bytes"));
  auto optional = OptionalIndex::open(bytes.slice(0, opt_len));
  if (!optional) return io_fail(optional.error());
  auto start_rows = open_row_id_column_values(bytes.slice(opt_len, bytes.len() - 4));
  if (!start_rows) return io_fail(start_rows.error());
  // Rank r reads entries r and r + 1, so three documents with values need four start rows.
  // Checking it here lets row_range read start(rank + 1) without a bounds test, and the 64-bit sum
  // can't wrap.
  if ((*start_rows)->num_rows() != std::uint64_t{optional->num_non_null()} + 1)
    return io_fail(IoError::invalid_data("Corrupted multivalued index: start rows do not match its documents"));
  return MultivaluedIndex(std::move(*optional), std::move(*start_rows));
}

IoResult<MultivaluedIndex> MultivaluedIndex::open_v1(const OwnedBytes& bytes) {
  auto start_rows = open_row_id_column_values(bytes);
  if (!start_rows) return io_fail(start_rows.error());
  return MultivaluedIndex(std::nullopt, std::move(*start_rows));
}

bool MultivaluedIndex::has_value(std::uint32_t doc) const {
  const auto [s, e] = row_range(doc);
  return s < e;
}

RowRange MultivaluedIndex::row_range(std::uint32_t doc) const {
  if (optional_) {
    // With documents {3, 7} and start rows {0, 2, 5}, document 7 has rank 1 and owns rows [2, 5).
    // An absent document gets an empty range, which has_value turns into false.
    const auto rank = optional_->rank_if_present(doc);
    if (!rank) return {0, 0};
    return clamp(start(*rank), start(*rank + 1));
  }
  // The last entry just closes the final document's range, so n entries describe n - 1 documents.
  // Zero is tested first because the subtraction would wrap.
  if (num_entries() == 0 || doc >= num_entries() - 1) return {0, 0};
  return clamp(start(doc), start(doc + 1));
}

RowRange MultivaluedIndex::doc_range_to_row_range(std::uint32_t a, std::uint32_t b) const {
  // rank() never exceeds num_non_null, which is the position of the closing start row, so document
  // numbers past the end still read a valid entry.
  if (optional_) return clamp(start(optional_->rank(a)), start(optional_->rank(b)));
  if (num_entries() == 0) return {0, 0};
  const std::uint32_t last = num_entries() - 1;
  return clamp(start(std::min(a, last)), start(std::min(b, last)));
}

void MultivaluedIndex::select_batch(std::vector<std::uint32_t>& rows, std::uint32_t doc_start) const {
  if (rows.empty()) return;
  const std::uint32_t entries = num_entries();
  std::uint32_t pos = optional_ ? optional_->rank(doc_start) : doc_start;
  // The scan below moves forward only, so it must begin at or before the owner of the first row.
  // The bounds test comes first because there is no start row to read at pos >= entries.
  if (pos >= entries || start(pos) > rows[0]) {
    throw std::logic_error(optional_ ? "assertion failed: cur_pos_in_idx <= ranks[0]"
                                     : "assertion failed: self.start_index_column.get_val(docid_start) <= ranks[0]");
  }
  std::size_t written = 0;
  // With start rows {0, 2, 5}, rows {0, 1, 3} fall at positions 0, 0 and 1 and are stored as {0,
  // 1}. Writing into the input works because written never passes i. Equal neighbouring start rows
  // mean a document without rows, which the inner loop steps over.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::uint32_t r = rows[i];
    while (pos + 1 < entries && r >= start(pos + 1)) ++pos;
    if (written == 0 || rows[written - 1] != pos) rows[written++] = pos;
  }
  rows.resize(written);
  // Here the positions are ranks among documents with values and still need mapping to documents;
  // in the version 1 form they already are document numbers.
  if (optional_) {
    SelectCursor cursor(*optional_);
    for (auto& p : rows) p = cursor.select(p);
  }
}

IoResult<ColumnIndex> ColumnIndex::open(const OwnedBytes& bytes, std::uint32_t columnar_version) {
  if (bytes.len() == 0)
    return io_fail(IoError(IoErrorKind::UnexpectedEof, "Failed to deserialize column index. Empty buffer."));
  const OwnedBytes body = bytes.slice(1, bytes.len());
  switch (bytes[0]) {
    case 0: return ColumnIndex(Full{});
    case 1: {
      auto opt = OptionalIndex::open(body);
      if (!opt) return io_fail(opt.error());
      return ColumnIndex(std::move(*opt));
    }
    case 2: {
      auto multi = columnar_version == 1 ? MultivaluedIndex::open_v1(body) : MultivaluedIndex::open(body);
      if (!multi) return io_fail(multi.error());
      return ColumnIndex(std::move(*multi));
    }
    default: return io_fail(IoError::invalid_data("Invalid data"));
  }
}

Cardinality ColumnIndex::cardinality() const {
  return std::visit(Overloaded{[](const Empty&) { return Cardinality::Full; },
                               [](const Full&) { return Cardinality::Full; },
                               [](const OptionalIndex&) { return Cardinality::Optional; },
                               [](const MultivaluedIndex&) { return Cardinality::Multivalued; }},
                    v_);
}

bool ColumnIndex::has_value(std::uint32_t doc) const {
  return std::visit(Overloaded{[](const Empty&) { return false; }, [](const Full&) { return true; },
                               [&](const OptionalIndex& o) { return o.contains(doc); },
                               [&](const MultivaluedIndex& m) { return m.has_value(doc); }},
                    v_);
}

RowRange ColumnIndex::row_range(std::uint32_t doc) const {
  return std::visit(Overloaded{[](const Empty&) { return RowRange{0, 0}; },
                               [&](const Full&) { return RowRange{doc, doc + 1}; },
                               [&](const OptionalIndex& o) {
                                 const auto r = o.rank_if_present(doc);
                                 return r ? RowRange{*r, *r + 1} : RowRange{0, 0};
                               },
                               [&](const MultivaluedIndex& m) { return m.row_range(doc); }},
                    v_);
}

RowRange ColumnIndex::doc_range_to_row_range(std::uint32_t a, std::uint32_t b) const {
  return std::visit(Overloaded{[](const Empty&) { return RowRange{0, 0}; },
                               [&](const Full&) { return RowRange{a, b}; },
                               [&](const OptionalIndex& o) { return RowRange{o.rank(a), o.rank(b)}; },
                               [&](const MultivaluedIndex& m) { return m.doc_range_to_row_range(a, b); }},
                    v_);
}

void ColumnIndex::select_batch(std::vector<std::uint32_t>& rows, std::uint32_t doc_start) const {
  std::visit(Overloaded{[&](const Empty&) { rows.clear(); }, [](const Full&) {},
                        [&](const OptionalIndex& o) {
                          // Each document with a value has exactly one row, so a row id is its
                          // rank and no duplicates need removing. One cursor serves the whole
                          // batch, so ascending rows avoid repeated searches.
                          SelectCursor cursor(o);
                          for (auto& r : rows) r = cursor.select(r);
                        },
                        [&](const MultivaluedIndex& m) { m.select_batch(rows, doc_start); }},
             v_);
}

IoResult<std::uint32_t> serialize_column_index(const WritableColumnIndex& index, ByteSink& sink) {
  ByteCounter counter(sink);
  // The alternative's position in the variant is the stored code that ColumnIndex::open switches
  // on, so reordering the alternatives would change the format.
  const std::uint8_t code = static_cast<std::uint8_t>(index.v.index());
  if (auto s = counter.write_all(ByteSpan(&code, 1)); !s) return io_fail(s.error());
  if (const auto* opt = std::get_if<WritableColumnIndex::Optional>(&index.v)) {
    auto n = serialize_optional_index(*opt->docs, opt->num_docs, counter);
    if (!n) return io_fail(n.error());
  } else if (const auto* multi = std::get_if<WritableColumnIndex::Multivalued>(&index.v)) {
    auto n = serialize_optional_index(*multi->docs, multi->num_docs, counter);
    if (!n) return io_fail(n.error());
    if (auto s = write_u64_column_values(WidenedRows(*multi->start_rows), kRowIdCodecs, counter); !s)
      return io_fail(s.error());
    // This is the size of the optional part alone, without the code byte, because
    // serialize_optional_index counts its own bytes. MultivaluedIndex::open uses it to find where
    // the start rows begin. A length of 300 is written as 2C 01 00 00.
    const auto len = static_cast<std::uint32_t>(*n);
    std::uint8_t le[4] = {static_cast<std::uint8_t>(len), static_cast<std::uint8_t>(len >> 8),
                          static_cast<std::uint8_t>(len >> 16), static_cast<std::uint8_t>(len >> 24)};
    if (auto s = counter.write_all(le); !s) return io_fail(s.error());
  }
  return static_cast<std::uint32_t>(counter.written());
}

}  // namespace quarrix::columnar
