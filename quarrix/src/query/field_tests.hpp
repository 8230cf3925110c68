#pragma once
// What the query kinds ask of a field entry beside its own tests: the type code its terms carry.

#include "quarrix/src/schema/field_entry.hpp"

namespace quarrix {

// The type code of the field's terms: "suifodhbjp" by kind.
char entry_type_code(const FieldEntry& entry);
// The type name used in messages (Str, U64, ..., IpAddr) of a type code; empty for an unknown code.
const char* type_code_name(char code);

}  // namespace quarrix
