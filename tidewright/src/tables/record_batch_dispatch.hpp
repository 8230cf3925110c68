#pragma once
// Turns the pending records of one topic into one record batch of that topic's table.

#include <span>
#include <string_view>

#include "platform/arrow/record_batch.hpp"
#include "tidewright/src/parser/session_record.hpp"

namespace tw {

// "Unknown topic: {}" when `topic` names no table. Records of another variant are skipped (with a
// warning each in the conversations table).
plat::Result<plat::arrow::RecordBatchPtr> build_record_batch(std::string_view topic,
                                                             std::span<const SessionRecord> records);

// The table topic a record goes to, from its variant.
std::string_view topic_of(const SessionRecord& record);

}  // namespace tw
