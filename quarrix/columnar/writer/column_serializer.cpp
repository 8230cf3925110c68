/*
 * Writes the column bytes of a columnar file and the name table and footer that let a reader find
 * them. The caller brackets each write_*_column call with start_column and end_column on one
 * ColumnarFileSerializer, passing its output() as the sink, so the counted bytes give the column's
 * range. Each column writer turns the operation stream into index input plus a flat row vector
 * through IndexInput, then writes index, values and index length. The name table grows in memory
 * alongside and reaches the output in finish(), which must come last.
 */
#include "quarrix/columnar/writer/column_serializer.hpp"

#include <algorithm>
#include <stdexcept>

#include "quarrix/columnar/column_values/compact_space.hpp"
#include "quarrix/columnar/column_values/u64_codecs.hpp"
#include "quarrix/sstable/sstable_writer.hpp"

namespace quarrix::columnar {

// Lets a sorted-string table write through one of our sinks.
class TableSink final : public sstable::SSTableSink {
 public:
  explicit TableSink(ByteSink& inner) : inner_(inner) {}
  IoStatus write_all(std::span<const std::uint8_t> bytes) override { return inner_.write_all(bytes); }
  // The columnar file is flushed once, at its end.
  IoStatus flush() override { return {}; }

 private:
  ByteSink& inner_;
};

namespace {

// Little-endian whatever the host: 0x01020304 is pushed as 04 03 02 01.
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

IoStatus write_u32(ByteSink& out, std::uint32_t v) {
  std::vector<std::uint8_t> b;
  put_u32(b, v);
  return out.write_all(b);
}

// Turns an operation stream into the column index input and the rows, by cardinality.
struct IndexInput {
  Cardinality cardinality;
  std::vector<std::uint32_t> docs;
  std::vector<std::uint32_t> start_rows;
  std::uint32_t num_rows_written = 0;

  // Full needs no positions, so only rows are counted. Optional stores each started document.
  // Multivalued stores a document at its first value, with the row where its run begins, and a
  // closing row count at the end. For doc 0 with two values and doc 2 with one, docs is [0, 2] and
  // start_rows is [0, 2, 3].
  template <typename V, typename F>
  void collect(std::span<const ColumnOperation<V>> ops, F&& on_value) {
    std::uint32_t current = 0;
    bool started = false;
    for (const auto& op : ops) {
      if (op.kind == OpKind::StartDoc) {
        if (cardinality == Cardinality::Optional) docs.push_back(op.doc);
        current = op.doc;
        started = false;
        continue;
      }
      // Waiting for the first value keeps a document that started without values out of the
      // multivalued index.
      if (cardinality == Cardinality::Multivalued && !started) {
        docs.push_back(current);
        start_rows.push_back(num_rows_written);
        started = true;
      }
      ++num_rows_written;
      on_value(op.value);
    }
    // The closing entry lets run i be read as start_rows[i] to start_rows[i + 1], the last run
    // included.
    if (cardinality == Cardinality::Multivalued) start_rows.push_back(num_rows_written);
  }

  IoResult<std::uint32_t> write(std::uint32_t num_docs, ByteSink& out) const {
    SpanIterable<std::uint32_t> doc_seq(docs), start_seq(start_rows);
    WritableColumnIndex index;
    switch (cardinality) {
      case Cardinality::Full: index.v = WritableColumnIndex::Full{}; break;
      case Cardinality::Optional: index.v = WritableColumnIndex::Optional{&doc_seq, num_docs}; break;
      case Cardinality::Multivalued: index.v = WritableColumnIndex::Multivalued{&doc_seq, num_docs, &start_seq}; break;
    }
    return serialize_column_index(index, out);
  }
};

// The index length goes after the values because it is known only once the index has been written;
// with it at the column's end, a reader can work backwards to split index from values.
IoStatus write_u64_rows_column(const IndexInput& input, std::uint32_t num_rows, const std::vector<std::uint64_t>& rows,
                               ByteSink& out) {
  auto index_len = input.write(num_rows, out);
  if (!index_len) return io_fail(index_len.error());
  SpanIterable<std::uint64_t> values(rows);
  if (auto s = write_u64_column_values(values, kNumericCodecs, out); !s) return s;
  return write_u32(out, *index_len);
}

}  // namespace

ColumnarFileSerializer::ColumnarFileSerializer(ByteSink& output) : counter_(output) {
  names_.reserve(100000);
  // The chain is table writer, sink adapter, vector sink, names_. Each link refers to the one
  // before it, so the members are declared in this order and destroyed in reverse.
  names_vec_sink_ = std::make_unique<VecSink>(names_);
  names_sink_ = std::make_unique<TableSink>(*names_vec_sink_);
  names_writer_ = std::make_unique<sstable::SSTableWriter>(*names_sink_, sstable::ValueKind::Range);
}

ColumnarFileSerializer::~ColumnarFileSerializer() = default;

void ColumnarFileSerializer::start_column(std::span<const std::uint8_t> name, ColumnType type) {
  key_.assign(name.begin(), name.end());
  // The zero byte separates name from type, so columns sharing a name get distinct keys and "a"
  // sorts before "ab" whatever the types. This relies on names holding no zero byte.
  key_.push_back(0);
  key_.push_back(static_cast<std::uint8_t>(type));
  column_start_ = counter_.written();
}

IoStatus ColumnarFileSerializer::end_column() {
  // The range is start and end offset in bytes counted by counter_. Keys go into a sorted table,
  // so columns must be written in ascending key order.
  return names_writer_->insert(key_, sstable::ValueRange{column_start_, counter_.written()});
}

IoStatus ColumnarFileSerializer::finish(std::uint32_t num_rows) {
  // The table has to be finished before names_ is copied out and its size taken for the footer.
  if (auto s = names_writer_->finish(); !s) return s;
  if (auto s = counter_.write_all(names_); !s) return s;
  std::vector<std::uint8_t> footer;
  const std::uint64_t len = names_.size();
  for (int i = 0; i < 8; ++i) footer.push_back(static_cast<std::uint8_t>(len >> (8 * i)));
  put_u32(footer, num_rows);
  put_u32(footer, kColumnarVersion);
  put_u32(footer, kColumnarMagic);
  if (auto s = counter_.write_all(footer); !s) return s;
  return counter_.flush();
}

IoStatus write_numerical_column(Cardinality cardinality, std::uint32_t num_rows, NumericalType type,
                                std::span<const ColumnOperation<NumericalValue>> ops, ByteSink& out) {
  IndexInput input{cardinality};
  std::vector<std::uint64_t> rows;
  // All rows become u64 values in an order-preserving form, so one set of codecs serves the three
  // types.
  input.collect<NumericalValue>(ops, [&](const NumericalValue& v) {
    switch (type) {
      case NumericalType::I64:
      case NumericalType::U64:
        if (v.type == NumericalType::F64) throw std::logic_error("internal error: entered unreachable code");
        // Flipping the sign bit makes unsigned order match signed order: -1 becomes 0x7FFF...FF
        // and 0 becomes 0x8000...00. A U64 record in an I64 column takes the same path, its bits
        // being read as a signed value.
        rows.push_back(type == NumericalType::I64 ? v.bits ^ (1ULL << 63) : v.bits);
        break;
      case NumericalType::F64: {
        const double d = v.type == NumericalType::F64   ? v.as_f64()
                         : v.type == NumericalType::I64 ? static_cast<double>(v.as_i64())
                                                        : static_cast<double>(v.bits);
        rows.push_back(ValueMapping<double>::to_u64(d));
        break;
      }
    }
  });
  return write_u64_rows_column(input, num_rows, rows, out);
}

IoStatus write_bool_column(Cardinality cardinality, std::uint32_t num_rows, std::span<const ColumnOperation<bool>> ops,
                           ByteSink& out) {
  IndexInput input{cardinality};
  std::vector<std::uint64_t> rows;
  input.collect<bool>(ops, [&](bool v) { rows.push_back(v ? 1 : 0); });
  return write_u64_rows_column(input, num_rows, rows, out);
}

IoStatus write_ip_addr_column(Cardinality cardinality, std::uint32_t num_rows,
                              std::span<const ColumnOperation<Ipv6Addr>> ops, ByteSink& out) {
  IndexInput input{cardinality};
  std::vector<u128> rows;
  input.collect<Ipv6Addr>(ops, [&](const Ipv6Addr& v) { rows.push_back(ipv6_to_u128(v)); });
  auto index_len = input.write(num_rows, out);
  if (!index_len) return io_fail(index_len.error());
  if (auto s = write_u128_column_values(rows, out); !s) return s;
  return write_u32(out, *index_len);
}

IoStatus write_dictionary_column(Cardinality cardinality, std::uint32_t num_rows, bool sort_row_values,
                                 std::vector<std::pair<std::vector<std::uint8_t>, std::uint32_t>> terms,
                                 std::span<const ColumnOperation<std::uint32_t>> ops, ByteSink& out) {
  std::sort(terms.begin(), terms.end());
  // Maps arrival ids to sorted positions. With "b" as id 0 and "a" as id 1, the sorted terms give
  // id_to_ord = [1, 0], so the recorded ids 0, 1 are stored as 1, 0.
  std::vector<std::uint32_t> id_to_ord(terms.size());
  // Only the term table goes through this counter; index and values go straight to out, so
  // written() remains the table's length for the trailing field.
  ByteCounter dict_counter(out);
  {
    TableSink sink(dict_counter);
    sstable::SSTableWriter dict(sink, sstable::ValueKind::None);
    for (std::uint32_t ord = 0; ord < terms.size(); ++ord) {
      if (auto s = dict.insert(terms[ord].first); !s) return s;
      id_to_ord.at(terms[ord].second) = ord;
    }
    if (auto s = dict.finish(); !s) return s;
  }
  IndexInput input{cardinality};
  std::vector<std::uint64_t> rows;
  input.collect<std::uint32_t>(ops, [&](std::uint32_t id) { rows.push_back(id_to_ord.at(id)); });
  if (cardinality == Cardinality::Multivalued && sort_row_values) {
    // Sorts within each document's run only, leaving the index valid. Ordinals follow term order,
    // so each document's terms end up in byte order.
    for (std::size_t i = 0; i + 1 < input.start_rows.size(); ++i)
      std::sort(rows.begin() + input.start_rows[i], rows.begin() + input.start_rows[i + 1]);
  }
  if (auto s = write_u64_rows_column(input, num_rows, rows, out); !s) return s;
  return write_u32(out, static_cast<std::uint32_t>(dict_counter.written()));
}

}  // namespace quarrix::columnar
