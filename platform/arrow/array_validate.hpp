#pragma once
// Full check of an array that arrived from outside (IPC bytes, a C Data Interface producer):
// every buffer is large enough for the length and offset, offsets stay inside their data, text is
// UTF-8, nested children cover what their parent refers to, and the null count matches the bitmap.

#include "platform/arrow/array.hpp"
#include "platform/error/error.hpp"

namespace plat::arrow {

// Checks one level of `data`; its children must have been checked already. A null count of -1
// means "unknown" and is replaced by the counted one; buffers that may be absent for empty data
// (offsets, values) are replaced by empty ones.
Status validate_array_node(ArrayData& data);

}  // namespace plat::arrow
