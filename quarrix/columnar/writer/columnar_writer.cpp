/*
 * Gathers values per named column during indexing and turns them into a columnar file. Every
 * record_* call goes through record(), which loads the column's state from the map of its kind,
 * lets an encoder update it and build a value record, and appends that record to the column's list
 * in the shared arena_. Dictionary columns store term ids, with the terms kept in dictionaries_.
 * Type and cardinality are narrowed as values arrive, and serialize() settles them, sorts the
 * columns, decodes each list and hands it to the matching column writer. Documents must arrive in
 * ascending order within a column, but columns are independent of each other.
 */
#include "quarrix/columnar/writer/columnar_writer.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "quarrix/columnar/column_index/column_index.hpp"
#include "quarrix/columnar/writer/column_serializer.hpp"

namespace quarrix::columnar {
namespace {

constexpr std::size_t kMaxNameLen = stacker::SharedArenaHashMap::kMaxKeyLen;

// The view points into the caller's name and is cut to the map's key limit, so names that agree up
// to that limit share one column.
std::span<const std::uint8_t> key_of(std::string_view name) {
  return {reinterpret_cast<const std::uint8_t*>(name.data()), std::min(name.size(), kMaxNameLen)};
}

IoError out_of_order(std::uint32_t doc, std::uint32_t last) {
  return IoError(IoErrorKind::InvalidInput, "Document " + std::to_string(doc) +
                                                " recorded after document " + std::to_string(last) +
                                                "; documents must be recorded in ascending order");
}

// Appends the start of a new document when needed, then the value record.
std::optional<IoError> append_value(ColumnWriterState& w, std::uint32_t doc, std::span<const std::uint8_t> value,
                                    stacker::MemoryArena& arena, std::vector<std::uint8_t>& scratch) {
  if (w.has_last_doc && doc < w.last_doc) return out_of_order(doc, w.last_doc);
  scratch.clear();
  // A second value for the same document adds no start record; it simply joins the run already
  // open, and the column becomes multivalued for good.
  if (w.has_last_doc && doc == w.last_doc) {
    w.cardinality = static_cast<std::uint8_t>(Cardinality::Multivalued);
  } else {
    // A column is Full only while documents come without a gap from 0. Docs 0, 1 keep it Full; 0
    // then 2 finds expected 1 and makes it Optional, as does a first document of 3. The test on
    // Full keeps a Multivalued column from being lowered.
    const std::uint32_t expected = w.has_last_doc ? w.last_doc + 1 : 0;
    if (doc > expected && w.cardinality == static_cast<std::uint8_t>(Cardinality::Full))
      w.cardinality = static_cast<std::uint8_t>(Cardinality::Optional);
    encode_start_doc(doc, scratch);
    w.last_doc = doc;
    w.has_last_doc = true;
  }
  // Start record and value record are joined in one buffer and appended in a single call, the
  // start first because the decoder assigns values to the document last started.
  scratch.insert(scratch.end(), value.begin(), value.end());
  w.ops.extend(arena, scratch);
  return std::nullopt;
}

// The table is indexed by Kind, so its order must match that enum. A numerical column takes its
// type from its state instead, since one map holds all three numerical types.
ColumnType kind_type(int kind, const NumericalColumnState* numerical) {
  static constexpr ColumnType kTypes[] = {ColumnType::I64,  ColumnType::Bytes,  ColumnType::Str,
                                          ColumnType::Bool, ColumnType::IpAddr, ColumnType::DateTime};
  if (kind == 0 && numerical) {
    switch (numerical->resolved_type()) {
      case NumericalType::I64: return ColumnType::I64;
      case NumericalType::U64: return ColumnType::U64;
      case NumericalType::F64: return ColumnType::F64;
    }
  }
  return kTypes[kind];
}

}  // namespace

// Once forced, only that very type is accepted. Before that, the answer follows from the values
// seen; F64 is always possible because integers can be converted to double.
bool NumericalColumnState::accepts(NumericalType t) const {
  if (forced) return t == forced_type;
  switch (t) {
    case NumericalType::I64: return fits_i64;
    case NumericalType::U64: return fits_u64;
    case NumericalType::F64: return true;
  }
  return false;
}

// Prefers I64, then U64, then F64, so a column without values resolves to I64. Values 5 and -1
// give I64, 5 and 2^63 give U64, and -1 with 2^63 fits neither integer type and gives F64.
NumericalType NumericalColumnState::resolved_type() const {
  if (forced) return forced_type;
  if (fits_i64) return NumericalType::I64;
  if (fits_u64) return NumericalType::U64;
  return NumericalType::F64;
}

// Returns the term's existing id or the next free one. Both tables draw on the one counter
// num_terms_, which keeps the ids dense from 0, as the remapping in write_dictionary_column needs.
std::uint32_t ColumnDictionaryBuilder::get_or_insert(stacker::MemoryArena& arena, std::span<const std::uint8_t> term) {
  if (term.size() > stacker::SharedArenaHashMap::kMaxKeyLen) {
    auto [it, inserted] = long_terms_.try_emplace(std::vector<std::uint8_t>(term.begin(), term.end()), num_terms_);
    if (inserted) ++num_terms_;
    return it->second;
  }
  std::uint32_t id = 0;
  // The callback's result is what the map stores, so a known term gets its old id written back,
  // while a new one takes num_terms_ before the increment.
  auto addr = map_.update_or_insert<std::uint32_t>(arena, term, [&](std::optional<std::uint32_t> existing) {
    id = existing ? *existing : num_terms_++;
    return id;
  });
  // Overlong terms were routed away above, so a failure here is treated as an internal fault
  // rather than returned to the caller.
  if (!addr) throw std::logic_error(addr.error().message());
  return id;
}

// Pairs come out in table order, unsorted; write_dictionary_column does the sorting. The arena
// must be the one given to get_or_insert, because the map holds its keys and ids there.
std::vector<std::pair<std::vector<std::uint8_t>, std::uint32_t>> ColumnDictionaryBuilder::terms(
    const stacker::MemoryArena& arena) const {
  std::vector<std::pair<std::vector<std::uint8_t>, std::uint32_t>> out;
  map_.for_each(arena, [&](stacker::KeyBytes key, stacker::Addr value) {
    out.emplace_back(std::vector<std::uint8_t>(key.begin(), key.end()), arena.read<std::uint32_t>(value));
  });
  for (const auto& [term, id] : long_terms_) out.emplace_back(term, id);
  return out;
}

ColumnarWriter::ColumnarWriter() {
  maps_.reserve(kNumKinds);
  // One map per Kind, pushed in order so that maps_[kind] finds the right one. A name can
  // therefore exist once per kind, for example as both a string and a bool column.
  for (int i = 0; i < kNumKinds; ++i) maps_.push_back(stacker::StandaloneArenaHashMap::with_capacity(4));
}

// The state is copied out, changed and returned for the map to store. The callback can only return
// a state, so a refusal travels through `failure` and is turned into a status after the update.
template <typename State, typename Encode>
IoStatus ColumnarWriter::record(Kind kind, std::uint32_t doc, std::string_view name, Encode&& encode) {
  std::optional<IoError> failure;
  auto addr = maps_[kind].update_or_insert<State>(key_of(name), [&](std::optional<State> existing) {
    State state = existing ? *existing : State{};
    ColumnWriterState* column = nullptr;
    if constexpr (std::is_same_v<State, ColumnWriterState>) column = &state;
    else column = &state.column;
    // This check must precede encode, which may clear type flags or add a term to a dictionary.
    // The same check in append_value would come too late to leave the column untouched.
    if (column->has_last_doc && doc < column->last_doc) {
      failure = out_of_order(doc, column->last_doc);
      return state;
    }
    scratch_record_.clear();
    encode(state, !existing);
    failure = append_value(*column, doc, scratch_record_, arena_, scratch_ops_);
    return state;
  });
  if (!addr) return io_fail(addr.error());
  if (failure) return io_fail(*failure);
  return {};
}

IoStatus ColumnarWriter::record_numerical(std::uint32_t doc, std::string_view name, NumericalValue value) {
  return record<NumericalColumnState>(kNumerical, doc, name, [&](NumericalColumnState& s, bool) {
    // A forced column refuses any other type, even a value that would convert; this is a caller
    // fault and throws instead of returning a status.
    if (s.forced) {
      if (s.forced_type != value.type)
        throw std::logic_error(std::string("Input type forbidden. This column has been forced to type ") +
                               numerical_type_name(s.forced_type) + ", received " + value.to_string());
    } else {
      switch (value.type) {
        // The flags only ever go from true to false. The value 7 as I64 leaves both set, -7 clears
        // fits_u64, the U64 value 2^63 clears fits_i64, and any F64 clears both, even 2.0.
        case NumericalType::I64: s.fits_u64 = s.fits_u64 && value.as_i64() >= 0; break;
        case NumericalType::U64: s.fits_i64 = s.fits_i64 && value.bits < 9223372036854775807ULL; break;
        case NumericalType::F64: s.fits_i64 = s.fits_u64 = false; break;
      }
    }
    encode_value(value, scratch_record_);
  });
}

// Timestamps use the i64 record format but live in a map of their own, so they never affect the
// type of a numerical column with the same name.
IoStatus ColumnarWriter::record_datetime(std::uint32_t doc, std::string_view name, std::int64_t timestamp) {
  return record<ColumnWriterState>(kDateTime, doc, name, [&](ColumnWriterState&, bool) {
    encode_value(NumericalValue::i64(timestamp), scratch_record_);
  });
}

IoStatus ColumnarWriter::record_bool(std::uint32_t doc, std::string_view name, bool value) {
  return record<ColumnWriterState>(kBool, doc, name,
                                   [&](ColumnWriterState&, bool) { encode_value(value, scratch_record_); });
}

IoStatus ColumnarWriter::record_ip_addr(std::uint32_t doc, std::string_view name, const Ipv6Addr& value) {
  return record<ColumnWriterState>(kIpAddr, doc, name,
                                   [&](ColumnWriterState&, bool) { encode_value(value, scratch_record_); });
}

IoStatus ColumnarWriter::record_str(std::uint32_t doc, std::string_view name, std::string_view text) {
  return record_dictionary(kStr, doc, name, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

IoStatus ColumnarWriter::record_bytes(std::uint32_t doc, std::string_view name, std::span<const std::uint8_t> bytes) {
  return record_dictionary(kBytes, doc, name, bytes);
}

IoStatus ColumnarWriter::record_dictionary(Kind kind, std::uint32_t doc, std::string_view name,
                                           std::span<const std::uint8_t> term) {
  return record<DictionaryColumnState>(kind, doc, name, [&](DictionaryColumnState& s, bool fresh) {
    // A new state starts with dictionary_id 0, which may belong to another column, so its own
    // dictionary must be created before the id is used. The state keeps an index, not a pointer,
    // since dictionaries_ may reallocate as it grows.
    if (fresh) {
      dictionaries_.emplace_back();
      s.dictionary_id = static_cast<std::uint32_t>(dictionaries_.size() - 1);
    }
    encode_value(dictionaries_[s.dictionary_id].get_or_insert(arena_, term), scratch_record_);
  });
}

std::size_t ColumnarWriter::mem_usage() const {
  std::size_t total = arena_.mem_usage();
  for (const auto& map : maps_) total += map.mem_usage();
  for (const auto& dictionary : dictionaries_) total += dictionary.mem_usage();
  return total;
}

// Creates the column if needed. An existing one must still accept the type: after -1 was recorded,
// I64 and F64 pass and U64 throws. Forcing the same type again is harmless.
void ColumnarWriter::force_numerical_type(std::string_view name, NumericalType type) {
  auto addr = maps_[kNumerical].update_or_insert<NumericalColumnState>(
      key_of(name), [&](std::optional<NumericalColumnState> existing) {
        NumericalColumnState s = existing ? *existing : NumericalColumnState{};
        if (existing && !s.accepts(type))
          throw std::logic_error("assertion failed: self.compatible_numerical_types.is_type_accepted(numerical_type)");
        s.forced = true;
        s.forced_type = type;
        return s;
      });
  if (!addr) throw std::logic_error(addr.error().message());
}

// Makes a column exist before any value arrives, so it is written even if it stays empty.
// Repeating the call keeps recorded data and only updates sort_row_values, which matters for Str
// and Bytes alone; numerical types are forced.
void ColumnarWriter::register_column(std::string_view name, ColumnType type, bool sort_row_values) {
  // The tag argument carries only the state type for the map; its value is unused.
  auto touch = [&](Kind kind, auto tag) {
    using State = decltype(tag);
    auto addr = maps_[kind].update_or_insert<State>(key_of(name), [&](std::optional<State> existing) {
      State s = existing ? *existing : State{};
      if constexpr (std::is_same_v<State, DictionaryColumnState>) {
        if (!existing) {
          dictionaries_.emplace_back();
          s.dictionary_id = static_cast<std::uint32_t>(dictionaries_.size() - 1);
        }
        s.sort_row_values = sort_row_values;
      }
      return s;
    });
    if (!addr) throw std::logic_error(addr.error().message());
  };
  switch (type) {
    case ColumnType::Str: touch(kStr, DictionaryColumnState{}); break;
    case ColumnType::Bytes: touch(kBytes, DictionaryColumnState{}); break;
    case ColumnType::Bool: touch(kBool, ColumnWriterState{}); break;
    case ColumnType::IpAddr: touch(kIpAddr, ColumnWriterState{}); break;
    case ColumnType::DateTime: touch(kDateTime, ColumnWriterState{}); break;
    case ColumnType::I64: force_numerical_type(name, NumericalType::I64); break;
    case ColumnType::U64: force_numerical_type(name, NumericalType::U64); break;
    case ColumnType::F64: force_numerical_type(name, NumericalType::F64); break;
  }
}

std::vector<std::uint8_t> ColumnarWriter::operation_bytes(std::string_view name, ColumnType type) {
  std::vector<std::uint8_t> out;
  std::optional<ColumnWriterState> column;
  switch (type) {
    case ColumnType::I64:
    case ColumnType::U64:
    case ColumnType::F64:
      // The three numerical types share a map, so any of them finds the column whatever type it
      // resolves to. An unknown name yields an empty result.
      if (auto s = maps_[kNumerical].get<NumericalColumnState>(key_of(name))) column = s->column;
      break;
    case ColumnType::Str:
    case ColumnType::Bytes:
      if (auto s = maps_[type == ColumnType::Str ? kStr : kBytes].get<DictionaryColumnState>(key_of(name)))
        column = s->column;
      break;
    case ColumnType::Bool: column = maps_[kBool].get<ColumnWriterState>(key_of(name)); break;
    case ColumnType::IpAddr: column = maps_[kIpAddr].get<ColumnWriterState>(key_of(name)); break;
    case ColumnType::DateTime: column = maps_[kDateTime].get<ColumnWriterState>(key_of(name)); break;
  }
  if (column) column->ops.read_to_end(arena_, out);
  return out;
}

IoStatus ColumnarWriter::serialize(std::uint32_t num_rows, ByteSink& output) {
  // A copy of what is needed from each column's state, so that columns from all maps can be sorted
  // together. The operation bytes themselves stay in arena_ until the column's turn comes.
  struct Entry {
    std::vector<std::uint8_t> name;
    ColumnType type;
    int kind;
    ColumnWriterState column;
    NumericalType numerical_type = NumericalType::I64;
    std::uint32_t dictionary_id = 0;
    bool sort_row_values = false;
  };
  std::vector<Entry> columns;
  constexpr int kOrder[] = {kNumerical, kBytes, kStr, kBool, kIpAddr, kDateTime};
  for (int kind : kOrder) {
    maps_[kind].for_each([&](stacker::KeyBytes key, stacker::Addr addr) {
      Entry e{{key.begin(), key.end()}, ColumnType::I64, kind, {}};
      const auto& arena = maps_[kind].arena();
      if (kind == kNumerical) {
        const auto s = arena.read<NumericalColumnState>(addr);
        e.column = s.column;
        e.numerical_type = s.resolved_type();
        e.type = kind_type(kind, &s);
      } else if (kind == kBytes || kind == kStr) {
        const auto s = arena.read<DictionaryColumnState>(addr);
        e.column = s.column;
        e.dictionary_id = s.dictionary_id;
        e.sort_row_values = s.sort_row_values;
        e.type = kind_type(kind, nullptr);
      } else {
        e.column = arena.read<ColumnWriterState>(addr);
        e.type = kind_type(kind, nullptr);
      }
      columns.push_back(std::move(e));
    });
  }
  // Matches the order of the file's keys (name, zero byte, type), which the column-name table
  // needs. Columns of one name are ordered by type code.
  std::sort(columns.begin(), columns.end(), [](const Entry& a, const Entry& b) {
    return a.name != b.name ? a.name < b.name : a.type < b.type;
  });

  ColumnarFileSerializer file(output);
  for (const Entry& e : columns) {
    // A zero byte is the separator in the file's column keys, so a name containing one is left out
    // of the file.
    if (std::find(e.name.begin(), e.name.end(), 0) != e.name.end()) continue;
    auto cardinality = static_cast<Cardinality>(e.column.cardinality);
    // Documents after the last recorded one leave no trace in the operations, so the gap is found
    // here. With docs 0 to 2 recorded, 3 rows keep the column Full, while 5 rows make it Optional.
    // The 64-bit sum cannot wrap at the largest document number, and an empty column counts as 0.
    const std::uint64_t docs_seen = e.column.has_last_doc ? std::uint64_t{e.column.last_doc} + 1 : 0;
    if (cardinality == Cardinality::Full && docs_seen < num_rows) cardinality = Cardinality::Optional;
    scratch_ops_.clear();
    e.column.ops.read_to_end(arena_, scratch_ops_);
    file.start_column(e.name, e.type);
    IoStatus status;
    switch (e.kind) {
      case kNumerical:
      case kDateTime: {
        std::vector<ColumnOperation<NumericalValue>> ops;
        decode_operations(scratch_ops_, ops);
        // Dates are written as I64 values; the DateTime type survives in the column key passed to
        // start_column.
        status = write_numerical_column(cardinality, num_rows, e.kind == kDateTime ? NumericalType::I64 : e.numerical_type,
                                        ops, file.output());
        break;
      }
      case kBool: {
        std::vector<ColumnOperation<bool>> ops;
        decode_operations(scratch_ops_, ops);
        status = write_bool_column(cardinality, num_rows, ops, file.output());
        break;
      }
      case kIpAddr: {
        std::vector<ColumnOperation<Ipv6Addr>> ops;
        decode_operations(scratch_ops_, ops);
        status = write_ip_addr_column(cardinality, num_rows, ops, file.output());
        break;
      }
      default: {
        std::vector<ColumnOperation<std::uint32_t>> ops;
        decode_operations(scratch_ops_, ops);
        const auto& dict = dictionaries_[e.dictionary_id];
        // Every id is checked before the column writer runs, since that writer uses the ids as
        // indexes into its remapping table.
        for (const auto& op : ops)
          if (op.kind == OpKind::Value && op.value >= dict.num_terms())
            throw std::logic_error("term id outside the column's dictionary");
        status = write_dictionary_column(cardinality, num_rows, e.sort_row_values, dict.terms(arena_), ops,
                                         file.output());
        break;
      }
    }
    // A failed write ends the whole serialization before end_column, so no name entry is added for
    // a partly written column.
    if (!status) return status;
    if (auto s = file.end_column(); !s) return s;
  }
  return file.finish(num_rows);
}

}  // namespace quarrix::columnar
