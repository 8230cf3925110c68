#pragma once
// The errors of damaged tables, with the engine's fixed messages.

#include "quarrix/src/error/io_error.hpp"

namespace quarrix::sstable {

inline IoError corruption() { return IoError::invalid_data("SSTable corruption"); }
inline tl::unexpected<IoError> fail_corrupt() { return io_fail(corruption()); }

}  // namespace quarrix::sstable
