#pragma once
// The inverted-index side of a JSON field: every leaf of a value becomes a term keyed by the field,
// the id of its path and its typed value; strings are tokenized and keep one position sequence per
// path within a document.

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "quarrix/common/json_path_writer.hpp"
#include "quarrix/src/postings/postings_writer.hpp"
#include "quarrix/src/schema/owned_value.hpp"
#include "quarrix/src/tokenizer/text_analyzer.hpp"

namespace quarrix {

// Position state per unordered path id, for one field of one document.
using JsonPathCursors = std::unordered_map<std::uint32_t, IndexingCursor>;

// On entry `term` holds the 4-byte field id and `path` the value's path; both are as they were on
// return. NaN and infinite numbers and keys holding a 0x00 byte (with their values) are left out;
// facets, bytes, IP addresses and pre-tokenized texts are refused.
Status index_json_value(DocId doc, const OwnedValue& value, TextAnalyzer& analyzer, std::vector<std::uint8_t>& term,
                        JsonPathWriter& path, FieldPostingsWriter& postings, IndexingArenas& arenas,
                        JsonPathCursors& cursors);

}  // namespace quarrix
