#pragma once
// The small index of the corruption sweep, and the readers that take it apart again. Building it and
// reading stored documents use the document-value types, which live in their own translation unit.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "quarrix/src/index/index.hpp"
#include "quarrix/src/index/searcher.hpp"

namespace quarrix::sweep {

// The files of an index, by name.
using IndexFiles = std::map<std::string, std::vector<std::uint8_t>>;

// An index of every field kind (text with positions, with frequencies only and raw, u64, i64, f64,
// bool, date, IP address, bytes, facet and a JSON object; stored, indexed and fast where the kind
// allows), in two committed segments of which the second has deleted documents, with store blocks
// of 4 KiB. Terms common enough
// to fill several 128-document blocks make skip entries and bit-packed blocks. Written by the index
// writer into `folder` (made empty first) and returned file by file.
IndexFiles build_sweep_index(const std::string& folder);

// Opens the files as an index in memory.
Result<Index> open_sweep_index(const IndexFiles& files);

// Reads and decodes every stored document of every segment; the first error is returned.
Status read_every_document(const Searcher& searcher);

}  // namespace quarrix::sweep
