#pragma once
// The bytes of a columnar file: every column (index, values, index length; dictionary columns also
// their term table and its length) in key order, the column-name table and the 20-byte footer.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "quarrix/columnar/byte_sink.hpp"
#include "quarrix/columnar/column_index/column_index.hpp"
#include "quarrix/columnar/column_type.hpp"
#include "quarrix/columnar/writer/column_operation.hpp"

namespace quarrix::sstable {
class SSTableWriter;
}

namespace quarrix::columnar {

inline constexpr std::uint32_t kColumnarVersion = 2;
inline constexpr std::uint32_t kColumnarMagic = 0x42777102;
inline constexpr std::size_t kColumnarFooterLen = 20;

class ColumnarFileSerializer {
 public:
  explicit ColumnarFileSerializer(ByteSink& output);
  ~ColumnarFileSerializer();
  void start_column(std::span<const std::uint8_t> name, ColumnType type);
  IoStatus end_column();
  // Appends the column-name table and the footer, then flushes.
  IoStatus finish(std::uint32_t num_rows);
  // The counting writer the column bytes go through.
  ByteCounter& output() { return counter_; }

 private:
  ByteCounter counter_;
  std::vector<std::uint8_t> key_;
  std::uint64_t column_start_ = 0;
  std::vector<std::uint8_t> names_;
  std::unique_ptr<VecSink> names_vec_sink_;
  std::unique_ptr<class TableSink> names_sink_;
  std::unique_ptr<sstable::SSTableWriter> names_writer_;
};

IoStatus write_numerical_column(Cardinality cardinality, std::uint32_t num_rows, NumericalType type,
                                std::span<const ColumnOperation<NumericalValue>> ops, ByteSink& out);
IoStatus write_bool_column(Cardinality cardinality, std::uint32_t num_rows,
                           std::span<const ColumnOperation<bool>> ops, ByteSink& out);
IoStatus write_ip_addr_column(Cardinality cardinality, std::uint32_t num_rows,
                              std::span<const ColumnOperation<Ipv6Addr>> ops, ByteSink& out);
// `terms` holds every (term bytes, unordered id) pair of the column; the ids are 0..terms.size()-1.
IoStatus write_dictionary_column(Cardinality cardinality, std::uint32_t num_rows, bool sort_row_values,
                                 std::vector<std::pair<std::vector<std::uint8_t>, std::uint32_t>> terms,
                                 std::span<const ColumnOperation<std::uint32_t>> ops, ByteSink& out);

}  // namespace quarrix::columnar
