#pragma once
// The bounded queue of session records from the file watcher to the streaming consumer.

#include "platform/async/bounded_channel.hpp"
#include "tidewright/src/parser/session_record.hpp"

namespace tw {

inline constexpr std::size_t kRecordChannelCapacity = 4096;

using RecordChannel = plat::BoundedChannel<SessionRecord>;

}  // namespace tw
