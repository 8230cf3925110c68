/*
 * Merges the columns of several columnar readers into one output, group by group. For each group
 * the segments' columns are opened, those without a surviving value are dropped, a common type is
 * chosen, and the index, the values and, for text and bytes, a new dictionary are written. The
 * merge mapping decides the row order: stacked segments follow one another, while a shuffled
 * mapping names the old row behind each new one. Index and values must both follow that mapping,
 * or rows would be paired with the wrong values. An error part way through can leave bytes already
 * written to the output.
 */
#include "quarrix/columnar/merge/columnar_merger.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <stdexcept>

#include "quarrix/columnar/column_values/compact_space.hpp"
#include "quarrix/columnar/column_values/u64_codecs.hpp"
#include "quarrix/columnar/merge/column_groups.hpp"
#include "quarrix/columnar/merge/merged_column_index.hpp"
#include "quarrix/columnar/merge/term_merger.hpp"
#include "quarrix/columnar/reader/typed_column.hpp"
#include "quarrix/columnar/writer/column_serializer.hpp"
#include "quarrix/sstable/sstable_sink.hpp"
#include "quarrix/sstable/sstable_writer.hpp"

namespace quarrix::columnar {
namespace {

// Largest value both i64 and u64 can hold, 2^63 - 1.
constexpr std::uint64_t kI64Max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// Lets the dictionary writer write straight into a ByteSink. It keeps a reference, so the inner
// sink must outlive it.
class SinkAdapter final : public sstable::SSTableSink {
 public:
  explicit SinkAdapter(ByteSink& inner) : inner_(inner) {}
  IoStatus write_all(std::span<const std::uint8_t> bytes) override { return inner_.write_all(bytes); }
  IoStatus flush() override { return {}; }

 private:
  ByteSink& inner_;
};

// Lowest byte first, whatever the byte order of the host.
IoStatus write_u32(ByteSink& out, std::uint32_t v) {
  const std::uint8_t b[4] = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                             static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
  return out.write_all(b);
}

IoError invalid_input(std::string message) { return IoError(IoErrorKind::InvalidInput, std::move(message)); }

// Values of a column seen as u64 of another type's order-preserving form.
template <typename T, typename F>
class MappedU64 final : public ColumnValues<std::uint64_t> {
 public:
  MappedU64(ColumnValuesPtr<T> inner, F f) : inner_(std::move(inner)), f_(f) {}
  std::uint64_t get_val(std::uint32_t row) const override { return f_(inner_->get_val(row)); }
  // Mapping the inner bounds gives the true bounds only while f keeps the order of the values, so
  // a function passed in here must never decrease.
  std::uint64_t min_value() const override { return f_(inner_->min_value()); }
  std::uint64_t max_value() const override { return f_(inner_->max_value()); }
  std::uint32_t num_rows() const override { return inner_->num_rows(); }

 private:
  ColumnValuesPtr<T> inner_;
  F f_;
};

template <typename T, typename F>
ColumnValuesPtr<std::uint64_t> mapped(ColumnValuesPtr<T> inner, F f) {
  return std::make_shared<MappedU64<T, F>>(std::move(inner), f);
}

// Dictionary columns keep their index with the ordinals. merge_one_column stores the address of
// the result, so the column must stay in place until its merge is done.
const ColumnIndex& index_of(const TypedColumn& c) {
  return std::visit(
      [](const auto& v) -> const ColumnIndex& {
        if constexpr (std::is_same_v<std::decay_t<decltype(v)>, DictionaryColumn>) return v.ordinal_column().index;
        else return v.index;
      },
      c.variant());
}

// Counts stored values, not documents: the two differ when documents have no value or several.
std::uint32_t num_values_of(const TypedColumn& c) {
  return std::visit(
      [](const auto& v) -> std::uint32_t {
        if constexpr (std::is_same_v<std::decay_t<decltype(v)>, DictionaryColumn>) return v.ordinal_column().values->num_rows();
        else return v.values->num_rows();
      },
      c.variant());
}

// A column holding no value at all, or (shuffled, with deletes) none on an alive row, takes no part.
bool empty_after_merge(const TypedColumn& c, const BitSet* alive) {
  if (num_values_of(c) == 0) return true;
  // Without a bit set no row is filtered out, so having a value is enough.
  if (!alive) return false;
  const ColumnIndex& index = index_of(c);
  if (std::holds_alternative<ColumnIndex::Empty>(index.variant())) return true;
  for (std::uint32_t d = 0; d < alive->max_value(); ++d) {
    if (!alive->contains(d)) continue;
    const auto [start, end] = index.row_range(d);
    if (end > start) return false;
  }
  return true;
}

// Chooses the type of the merged column. A required type wins, and a type shared by all columns is
// kept. For a mix, I64 is tried first, then U64, then F64: i64 values from -5 with u64 values up
// to 100 give I64, but with a u64 value of 2^63 neither integer type fits and the result is F64.
// Without a required type at least one column must be present, which the caller ensures before it
// calls.
ColumnType merged_type(const ColumnGroup& group, const std::vector<std::optional<TypedColumn>>& columns) {
  if (group.required_type) return *group.required_type;
  std::optional<ColumnType> common;
  bool mixed = false;
  for (const auto& c : columns) {
    if (!c) continue;
    if (common && *common != c->column_type()) mixed = true;
    if (!common) common = c->column_type();
  }
  if (!mixed) return *common;
  bool signed_fits = true, unsigned_fits = true;
  for (const auto& c : columns) {
    if (!c) continue;
    if (auto* i = c->get_if<Column<std::int64_t>>()) {
      if (i->values->min_value() < 0 || i->values->max_value() < 0) unsigned_fits = false;
    } else if (auto* u = c->get_if<Column<std::uint64_t>>()) {
      if (u->values->min_value() >= kI64Max || u->values->max_value() >= kI64Max) signed_fits = false;
    } else if (c->get_if<Column<double>>()) {
      // One double column in a mix settles it: no integer type is left, and the result is F64.
      signed_fits = unsigned_fits = false;
    } else {
      throw std::logic_error("All columns re required to be numerical");
    }
  }
  return signed_fits ? ColumnType::I64 : unsigned_fits ? ColumnType::U64 : ColumnType::F64;
}

// The values of a present column as u64 of the target type.
IoResult<ColumnValuesPtr<std::uint64_t>> u64_values(const TypedColumn& c, ColumnType target) {
  const ColumnType from = c.column_type();
  auto coerce_error = [&] {
    return io_fail(invalid_input(std::string("Cannot coerce column of type `") + column_type_name(from) + "` to `" +
                                 column_type_name(target) + "`"));
  };
  switch (target) {
    case ColumnType::I64:
      if (auto* i = c.get_if<Column<std::int64_t>>()) return mapped(i->values, ValueMapping<std::int64_t>::to_u64);
      if (auto* u = c.get_if<Column<std::uint64_t>>()) {
        // Checking the maximum is enough to know that the whole column fits, so the mapping itself
        // needs no check per value.
        if (u->values->max_value() > kI64Max) return io_fail(invalid_input(""));
        // Flipping the top bit moves these non-negative values into the upper half, as the
        // order-preserving form of i64 needs: 5 becomes 2^63 + 5, above the negative values in the
        // lower half.
        return mapped(u->values, [](std::uint64_t v) { return v ^ (1ULL << 63); });
      }
      return coerce_error();
    case ColumnType::U64:
      if (auto* u = c.get_if<Column<std::uint64_t>>()) return u->values;
      if (auto* i = c.get_if<Column<std::int64_t>>()) {
        if (i->values->min_value() < 0) return io_fail(invalid_input(""));
        return mapped(i->values, [](std::int64_t v) { return static_cast<std::uint64_t>(v); });
      }
      return coerce_error();
    case ColumnType::F64:
      if (auto* f = c.get_if<Column<double>>()) return mapped(f->values, ValueMapping<double>::to_u64);
      // Integers beyond 2^53 in magnitude may be rounded to a neighbouring double here.
      if (auto* i = c.get_if<Column<std::int64_t>>())
        return mapped(i->values, [](std::int64_t v) { return ValueMapping<double>::to_u64(static_cast<double>(v)); });
      if (auto* u = c.get_if<Column<std::uint64_t>>())
        return mapped(u->values, [](std::uint64_t v) { return ValueMapping<double>::to_u64(static_cast<double>(v)); });
      return coerce_error();
    case ColumnType::Bool:
      if (auto* b = c.get_if<Column<bool>>()) return mapped(b->values, ValueMapping<bool>::to_u64);
      return coerce_error();
    case ColumnType::DateTime:
      if (auto* d = c.get_if<Column<DateTime>>()) return mapped(d->values, ValueMapping<DateTime>::to_u64);
      return coerce_error();
    // IP addresses, text and bytes are handled by merge_one_column before it would call this
    // function.
    default: return coerce_error();
  }
}

// Calls visit(segment, value row) for every value of the merged column, in merged row order.
template <typename F>
void for_each_value_row(const std::vector<const ColumnIndex*>& indexes, const std::vector<bool>& present,
                        const std::vector<std::uint32_t>& value_counts, const MergeMapping& mapping, F&& visit) {
  // Stacking keeps every row, so the index is not needed: a segment's values are visited straight
  // through, then the next segment's.
  if (mapping.stacked()) {
    for (std::uint32_t s = 0; s < indexes.size(); ++s) {
      if (!present[s]) continue;
      for (std::uint32_t r = 0; r < value_counts[s]; ++r) visit(s, r);
    }
    return;
  }
  // Each new row names an old segment and row, and the index turns that row into a range of
  // values: empty for a row without one, longer for a row with several.
  for (const auto& a : mapping.shuffled()->new_to_old) {
    if (!present.at(a.segment_ord)) continue;
    const auto [start, end] = indexes[a.segment_ord]->row_range(a.row_id);
    // The range is cut at the number of stored values, so a range of 4 to 7 over 6 values visits 4
    // and 5 and reads nothing past the end.
    for (std::uint32_t r = start; r < std::min(end, value_counts[a.segment_ord]); ++r) visit(a.segment_ord, r);
  }
}

// Reads the merged values on demand instead of collecting them. Each for_each starts from the
// beginning, which write_u64_column_values needs for its two passes. The indexes and the mapping
// are held by reference and must outlive the object; a null entry in `values` stands for a segment
// that takes no part.
class MergedU64Values final : public Iterable<std::uint64_t> {
 public:
  MergedU64Values(const std::vector<const ColumnIndex*>& indexes, std::vector<ColumnValuesPtr<std::uint64_t>> values,
                  const MergeMapping& mapping)
      : indexes_(indexes), values_(std::move(values)), mapping_(mapping) {
    for (const auto& v : values_) {
      present_.push_back(v != nullptr);
      counts_.push_back(v ? v->num_rows() : 0);
    }
  }
  void for_each(const std::function<void(std::uint64_t)>& visit) const override {
    for_each_value_row(indexes_, present_, counts_, mapping_,
                       [&](std::uint32_t s, std::uint32_t r) { visit(values_[s]->get_val(r)); });
  }

 private:
  const std::vector<const ColumnIndex*>& indexes_;
  std::vector<ColumnValuesPtr<std::uint64_t>> values_;
  std::vector<bool> present_;
  std::vector<std::uint32_t> counts_;
  const MergeMapping& mapping_;
};

// New term ordinals of a dictionary column's rows; an old ordinal outside its remap (damaged
// data) is written as 0 and reported through `bad_ordinal`.
class RemappedOrdinals final : public Iterable<std::uint64_t> {
 public:
  RemappedOrdinals(const std::vector<const ColumnIndex*>& indexes, const std::vector<const DictionaryColumn*>& columns,
                   const std::vector<std::vector<std::uint64_t>>& remap, const MergeMapping& mapping)
      : indexes_(indexes), columns_(columns), remap_(remap), mapping_(mapping) {
    for (const auto* c : columns_) {
      present_.push_back(c != nullptr);
      counts_.push_back(c ? c->ordinal_column().values->num_rows() : 0);
    }
  }
  void for_each(const std::function<void(std::uint64_t)>& visit) const override {
    for_each_value_row(indexes_, present_, counts_, mapping_, [&](std::uint32_t s, std::uint32_t r) {
      const std::uint64_t old = columns_[s]->ordinal_column().values->get_val(r);
      if (old >= remap_[s].size()) {
        bad_ordinal = true;
        visit(0);
      } else {
        visit(remap_[s][old]);
      }
    });
  }
  // The visitor has no way to return an error, so the fault is noted here. It is mutable because
  // for_each is const, and it is never reset: one bad ordinal in either pass marks the whole
  // column.
  mutable bool bad_ordinal = false;

 private:
  const std::vector<const ColumnIndex*>& indexes_;
  const std::vector<const DictionaryColumn*>& columns_;
  const std::vector<std::vector<std::uint64_t>>& remap_;
  std::vector<bool> present_;
  std::vector<std::uint32_t> counts_;
  const MergeMapping& mapping_;
};

IoError bad_ordinal_error() { return IoError::invalid_data("Term ordinal outside the column's dictionary"); }

// Merges the dictionaries first, because the new ordinals must be known before the values can be
// written. Each segment gets a remap table from old to new ordinal, filled while the sorted term
// streams are merged. The output is the dictionary, the index, the remapped ordinals, then the
// lengths of index and dictionary as two u32.
IoStatus merge_dictionary_column(const MergedColumnIndex& merged, const std::vector<const ColumnIndex*>& indexes,
                                 const std::vector<const DictionaryColumn*>& columns, const MergeMapping& mapping,
                                 ByteSink& out) {
  const std::size_t n = columns.size();
  std::vector<std::vector<std::uint64_t>> remap(n);
  std::vector<std::optional<sstable::SSTableStreamer>> streams(n);
  for (std::size_t s = 0; s < n; ++s) {
    if (!columns[s]) continue;
    // The term count sizes the tables below: it comes from the dictionary's footer, so it is first
    // checked against the terms the dictionary really streams.
    auto counting = columns[s]->dictionary()->stream_range(sstable::Bound::unbounded(), sstable::Bound::unbounded());
    if (!counting) return io_fail(counting.error());
    std::uint64_t streamed = 0;
    for (;;) {
      auto more = counting->advance();
      if (!more) return io_fail(more.error());
      if (!*more) break;
      ++streamed;
    }
    if (streamed != columns[s]->num_terms()) {
      return io_fail(IoError::invalid_data("column dictionary streams " + std::to_string(streamed) +
                                           " terms where its footer names " + std::to_string(columns[s]->num_terms())));
    }
    // Terms dropped from the merge keep the 0; no surviving row refers to them.
    remap[s].assign(columns[s]->num_terms(), 0);
    // Counting used up the first stream, so the merge gets a fresh one.
    auto stream = columns[s]->dictionary()->stream_range(sstable::Bound::unbounded(), sstable::Bound::unbounded());
    if (!stream) return io_fail(stream.error());
    streams[s].emplace(std::move(*stream));
  }
  // With deletes: which old terms an alive row still uses.
  std::vector<std::optional<BitSet>> used(n);
  if (const auto* shuffled = mapping.shuffled()) {
    if (shuffled->alive.size() != n) throw std::logic_error("assertion failed: alive bit sets match the columns");
    for (std::size_t s = 0; s < n; ++s) {
      const BitSet* alive = mapping.alive(s);
      // A segment without a bit set leaves `used` empty, which later means that all its terms are
      // kept.
      if (!columns[s] || !alive) continue;
      const auto num_terms = columns[s]->num_terms();
      if (num_terms > std::numeric_limits<std::uint32_t>::max()) return io_fail(bad_ordinal_error());
      BitSet bits = BitSet::with_max_value(static_cast<std::uint32_t>(num_terms));
      const auto& ords = *columns[s]->ordinal_column().values;
      for (std::uint32_t d = 0; d < alive->max_value(); ++d) {
        if (!alive->contains(d)) continue;
        const auto [start, end] = indexes[s]->row_range(d);
        for (std::uint32_t r = start; r < std::min(end, ords.num_rows()); ++r) {
          const std::uint64_t ord = ords.get_val(r);
          // Must come before the insert, as the bit set has room only for ordinals below
          // num_terms.
          if (ord >= num_terms) return io_fail(bad_ordinal_error());
          bits.insert(static_cast<std::uint32_t>(ord));
        }
      }
      used[s] = std::move(bits);
    }
  }
  // Wraps `out` only for the dictionary, so its count is the dictionary's length, read once
  // finish() has succeeded.
  ByteCounter dict_counter(out);
  {
    SinkAdapter sink(dict_counter);
    sstable::SSTableWriter dict(sink, sstable::ValueKind::None);
    TermMerger merger(std::move(streams));
    std::uint64_t next_ord = 0;
    std::optional<std::vector<std::uint8_t>> last_key;
    while (true) {
      auto more = merger.advance();
      if (!more) return io_fail(more.error());
      if (!*more) break;
      bool keep = false;
      // One segment that still needs the term is enough. If segment 0 lost its last row with a
      // term but segment 1 still uses it, the term stays.
      for (const auto& h : merger.holders()) {
        const auto& u = used[h.segment_ord];
        if (!u || (h.term_ord < u->max_value() && u->contains(static_cast<std::uint32_t>(h.term_ord)))) keep = true;
      }
      if (!keep) continue;
      // Damaged dictionaries can stream their keys out of order; the table written must not be.
      const auto key = merger.key();
      // Each key must be strictly greater than the last one written, so a repeated key is refused
      // too.
      if (last_key && !std::lexicographical_compare(last_key->begin(), last_key->end(), key.begin(), key.end())) {
        return io_fail(IoError::invalid_data("column dictionary keys out of order, data corruption"));
      }
      last_key.emplace(key.begin(), key.end());
      if (auto s = dict.insert(key); !s) return s;
      for (const auto& h : merger.holders()) {
        if (h.term_ord >= remap[h.segment_ord].size()) return io_fail(bad_ordinal_error());
        // Segments with the terms a, c and b, c merge to a = 0, b = 1, c = 2, which gives the
        // remaps 0, 2 and 1, 2. Skipped terms do not advance next_ord, so the new ordinals have no
        // gaps.
        remap[h.segment_ord][h.term_ord] = next_ord;
      }
      ++next_ord;
    }
    if (auto s = dict.finish(); !s) return s;
  }
  const auto dict_len = static_cast<std::uint32_t>(dict_counter.written());
  auto index_len = serialize_column_index(merged.writable(), out);
  if (!index_len) return io_fail(index_len.error());
  RemappedOrdinals values(indexes, columns, remap, mapping);
  if (auto s = write_u64_column_values(values, kNumericCodecs, out); !s) return s;
  // Known only after the values have been passed over, so the column is already written by then
  // and the merge has to fail as a whole.
  if (values.bad_ordinal) return io_fail(bad_ordinal_error());
  if (auto s = write_u32(out, *index_len); !s) return s;
  return write_u32(out, dict_len);
}

// Writes the body of one merged column. Dictionary columns go their own way, IP addresses are
// stored as 128-bit values, and the other types pass through u64. The index length comes behind
// the values, because the index is written straight to `out` and its size is known only
// afterwards.
IoStatus merge_one_column(ColumnType type, const std::vector<std::uint32_t>& row_counts,
                          const std::vector<std::optional<TypedColumn>>& columns, const MergeMapping& mapping,
                          ByteSink& out) {
  const std::size_t n = columns.size();
  std::vector<ColumnIndex> empties;
  // `indexes` points into this vector. Without the reserve a later emplace_back could move the
  // elements and leave those pointers dangling.
  empties.reserve(n);
  std::vector<const ColumnIndex*> indexes(n);
  for (std::size_t s = 0; s < n; ++s) {
    if (columns[s]) {
      indexes[s] = &index_of(*columns[s]);
    } else {
      // A segment without the column still contributes its documents, as rows with no value.
      empties.emplace_back(ColumnIndex::Empty{row_counts[s]});
      indexes[s] = &empties.back();
    }
  }
  MergedColumnIndex merged(indexes, mapping);
  if (type == ColumnType::Bytes || type == ColumnType::Str) {
    std::vector<const DictionaryColumn*> dicts(n);
    for (std::size_t s = 0; s < n; ++s) {
      if (!columns[s]) continue;
      dicts[s] = columns[s]->get_if<DictionaryColumn>();
      if (!dicts[s]) throw std::logic_error("a dictionary column group holds another column type");
    }
    return merge_dictionary_column(merged, indexes, dicts, mapping, out);
  }
  if (type == ColumnType::IpAddr) {
    std::vector<ColumnValuesPtr<Ipv6Addr>> ips(n);
    std::vector<bool> present(n);
    std::vector<std::uint32_t> counts(n);
    for (std::size_t s = 0; s < n; ++s) {
      if (!columns[s]) continue;
      auto* c = columns[s]->get_if<Column<Ipv6Addr>>();
      if (!c) throw std::logic_error("an IP address column group holds another column type");
      ips[s] = c->values;
      present[s] = true;
      counts[s] = c->values->num_rows();
    }
    auto index_len = serialize_column_index(merged.writable(), out);
    if (!index_len) return io_fail(index_len.error());
    // The u128 writer takes all values at once, so they are gathered in memory here, unlike the
    // u64 path.
    std::vector<u128> values;
    for_each_value_row(indexes, present, counts, mapping,
                       [&](std::uint32_t s, std::uint32_t r) { values.push_back(ipv6_to_u128(ips[s]->get_val(r))); });
    if (auto s = write_u128_column_values(values, out); !s) return s;
    return write_u32(out, *index_len);
  }
  std::vector<ColumnValuesPtr<std::uint64_t>> values(n);
  // Conversion comes before the index is written, so a column that cannot be coerced fails before
  // its body has put out any bytes.
  for (std::size_t s = 0; s < n; ++s) {
    if (!columns[s]) continue;
    auto v = u64_values(*columns[s], type);
    if (!v) return io_fail(v.error());
    values[s] = std::move(*v);
  }
  auto index_len = serialize_column_index(merged.writable(), out);
  if (!index_len) return io_fail(index_len.error());
  MergedU64Values merged_values(indexes, std::move(values), mapping);
  if (auto s = write_u64_column_values(merged_values, kNumericCodecs, out); !s) return s;
  return write_u32(out, *index_len);
}

}  // namespace

// Segments are matched by position throughout: readers, alive bit sets, row counts and the slots
// of each group share one numbering.
IoStatus merge_columnar_files(const std::vector<std::shared_ptr<const ColumnarReader>>& readers,
                              const std::vector<std::pair<std::string, ColumnType>>& required,
                              const MergeMapping& mapping, ByteSink& output) {
  std::vector<std::uint32_t> row_counts;
  for (const auto& r : readers) row_counts.push_back(r->num_docs());
  if (const auto* shuffled = mapping.shuffled(); shuffled && shuffled->alive.size() != readers.size())
    throw std::logic_error("assertion failed: one alive bit set slot per segment");
  auto groups = group_columns_for_merge(readers, required);
  if (!groups) return io_fail(groups.error());
  ColumnarFileSerializer serializer(output);
  for (auto& [key, group] : *groups) {
    std::vector<std::optional<TypedColumn>> columns(readers.size());
    bool any = false;
    for (std::size_t s = 0; s < readers.size(); ++s) {
      if (!group.columns[s]) continue;
      auto column = TypedColumn::open(*group.columns[s]);
      if (!column) return io_fail(column.error());
      // The slot stays empty, so a column whose rows are all deleted has no say in the type: a
      // dead F64 column does not turn the others into F64.
      if (empty_after_merge(*column, mapping.alive(s))) continue;
      columns[s] = std::move(*column);
      any = true;
    }
    // A required column is written even when no segment has a value for it; any other column then
    // disappears from the result.
    if (!any && !group.required_type) continue;
    const ColumnType type = merged_type(group, columns);
    const auto& name = key.first;
    serializer.start_column(std::span(reinterpret_cast<const std::uint8_t*>(name.data()), name.size()), type);
    if (auto s = merge_one_column(type, row_counts, columns, mapping, serializer.output()); !s) return s;
    if (auto s = serializer.end_column(); !s) return s;
  }
  return serializer.finish(mapping.num_new_rows());
}

}  // namespace quarrix::columnar
