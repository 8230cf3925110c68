#pragma once
// Writes the one columnar file of a merged segment from the columnars of the segments it replaces.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "quarrix/columnar/byte_sink.hpp"
#include "quarrix/columnar/column_type.hpp"
#include "quarrix/columnar/merge/merge_mapping.hpp"
#include "quarrix/columnar/reader/columnar_reader.hpp"

namespace quarrix::columnar {

// `readers` in merge order (the position is the segment ordinal of the mapping); every required
// column is written even when no segment holds it. The first error stops the merge; the bytes
// written so far stay in `output`.
IoStatus merge_columnar_files(const std::vector<std::shared_ptr<const ColumnarReader>>& readers,
                              const std::vector<std::pair<std::string, ColumnType>>& required,
                              const MergeMapping& mapping, ByteSink& output);

}  // namespace quarrix::columnar
