#pragma once
// Document numbers within a segment.

#include <cstddef>
#include <cstdint>

namespace quarrix {

using DocId = std::uint32_t;

// The document of a cursor that has run out.
inline constexpr DocId TERMINATED_DOC = 0x7fffffff;

// The number of documents a cursor hands out per buffer fill.
inline constexpr std::size_t COLLECT_BLOCK_BUFFER_LEN = 64;

}  // namespace quarrix
