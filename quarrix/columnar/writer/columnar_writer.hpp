#pragma once
// Collects the fast-field values of one segment while it is indexed: per column an append-only list
// of operation records in a shared arena, columns found by name in one arena map per kind, and a
// term dictionary per bytes or string column. serialize() writes the segment's columnar file.

#include <cstdint>
#include <functional>
#include <map>
#include <string_view>
#include <vector>

#include "quarrix/columnar/byte_sink.hpp"
#include "quarrix/columnar/column_type.hpp"
#include "quarrix/columnar/writer/column_operation.hpp"
#include "quarrix/stacker/arena_hash_map.hpp"
#include "quarrix/stacker/exp_unrolled_linked_list.hpp"
#include "quarrix/stacker/memory_arena.hpp"

namespace quarrix::columnar {

struct ColumnWriterState {
  std::uint32_t last_doc = 0;
  bool has_last_doc = false;
  std::uint8_t cardinality = 0;  // Cardinality code; only ever grows
  stacker::ExpUnrolledLinkedList ops;
};

struct NumericalColumnState {
  ColumnWriterState column;
  bool forced = false;
  NumericalType forced_type = NumericalType::I64;
  bool fits_i64 = true;
  bool fits_u64 = true;

  bool accepts(NumericalType t) const;
  NumericalType resolved_type() const;
};

struct DictionaryColumnState {
  ColumnWriterState column;
  std::uint32_t dictionary_id = 0;
  bool sort_row_values = false;
};

// Terms of one bytes or string column, each with the id it got on arrival (0, 1, ...). Terms too
// long for an arena key are kept whole beside the map, never cut short or merged.
class ColumnDictionaryBuilder {
 public:
  std::uint32_t get_or_insert(stacker::MemoryArena& arena, std::span<const std::uint8_t> term);
  std::uint32_t num_terms() const { return num_terms_; }
  std::size_t mem_usage() const { return map_.mem_usage(); }
  std::vector<std::pair<std::vector<std::uint8_t>, std::uint32_t>> terms(const stacker::MemoryArena& arena) const;

 private:
  stacker::SharedArenaHashMap map_{4};
  std::map<std::vector<std::uint8_t>, std::uint32_t> long_terms_;
  std::uint32_t num_terms_ = 0;
};

class ColumnarWriter {
 public:
  ColumnarWriter();

  // Each returns an invalid-input error, recording nothing, when `doc` is below the column's last
  // recorded document. Names count up to their first 65535 bytes.
  IoStatus record_numerical(std::uint32_t doc, std::string_view name, NumericalValue value);
  IoStatus record_datetime(std::uint32_t doc, std::string_view name, std::int64_t timestamp);
  IoStatus record_bool(std::uint32_t doc, std::string_view name, bool value);
  IoStatus record_ip_addr(std::uint32_t doc, std::string_view name, const Ipv6Addr& value);
  IoStatus record_str(std::uint32_t doc, std::string_view name, std::string_view text);
  IoStatus record_bytes(std::uint32_t doc, std::string_view name, std::span<const std::uint8_t> bytes);

  // A type the recorded values exclude, or a second forcing to another type, is a caller fault.
  void force_numerical_type(std::string_view name, NumericalType type);
  void register_column(std::string_view name, ColumnType type, bool sort_row_values);

  IoStatus serialize(std::uint32_t num_rows, ByteSink& output);

  // Memory held: the column maps with their arenas, the shared arena and the dictionaries' tables.
  std::size_t mem_usage() const;

  // The operation records of a column so far (for inspection).
  std::vector<std::uint8_t> operation_bytes(std::string_view name, ColumnType type);

 private:
  enum Kind { kNumerical, kBytes, kStr, kBool, kIpAddr, kDateTime, kNumKinds };
  IoStatus record_dictionary(Kind kind, std::uint32_t doc, std::string_view name, std::span<const std::uint8_t> term);
  // Finds or creates the column, refuses a document below its last one, lets `encode` update the
  // column (encode(state, fresh)) and put the value record into scratch_record_, and appends it.
  template <typename State, typename Encode>
  IoStatus record(Kind kind, std::uint32_t doc, std::string_view name, Encode&& encode);

  std::vector<stacker::StandaloneArenaHashMap> maps_;
  stacker::MemoryArena arena_;
  std::vector<ColumnDictionaryBuilder> dictionaries_;
  std::vector<std::uint8_t> scratch_ops_;
  std::vector<std::uint8_t> scratch_record_;
};

}  // namespace quarrix::columnar
