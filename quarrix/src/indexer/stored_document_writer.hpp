#pragma once
// The last step of adding a document to a segment: its stored field values, in document order,
// appended to the document store's current block.

#include <cstdint>
#include <vector>

#include "quarrix/src/schema/schema.hpp"
#include "quarrix/src/schema/value_codec.hpp"
#include "quarrix/src/store/store_writer.hpp"

namespace quarrix {

bool field_is_stored(const FieldEntry& entry);

// The stored-document bytes of `doc`: VInt count, then per stored value its field id (u32 LE) and the
// value. A top-level pre-tokenized text is kept as a plain string of its text.
IoStatus encode_stored_fields(std::vector<std::uint8_t>& out, const Schema& schema, const DocumentFields& doc);

// Encodes the document into `scratch` and hands it to the store, which closes full blocks.
IoStatus store_document(StoreWriter& store, const Schema& schema, const DocumentFields& doc,
                        std::vector<std::uint8_t>& scratch);

}  // namespace quarrix
