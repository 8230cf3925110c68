#include "quarrix/src/indexer/arrow_batch_writer.hpp"

namespace quarrix {

Status write_record_batch(SegmentWriter&, const plat::arrow::RecordBatch&, std::span<const ColumnPlanEntry>) {
  return fail(QuarrixError::invalid_argument("write_record_batch is not available yet"));
}

}  // namespace quarrix
