#pragma once
// What the query kinds ask of a field entry: whether it is indexed, whether it is a fast field, and
// the type code its terms carry.

#include "quarrix/src/schema/field_entry.hpp"

namespace quarrix {

// Text and JSON fields with indexing options, facet fields always, the others by their indexed flag.
bool entry_is_indexed(const FieldEntry& entry);
// Text and JSON fields with the fast option on, facet fields always, the others by their fast flag.
bool entry_is_fast(const FieldEntry& entry);
// The type code of the field's terms: "suifodhbjp" by kind.
char entry_type_code(const FieldEntry& entry);
// The type name used in messages (Str, U64, ..., IpAddr) of a type code; empty for an unknown code.
const char* type_code_name(char code);

}  // namespace quarrix
