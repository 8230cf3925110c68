/*
 * Turns a field's kind into a one-letter type code, and such a code into a readable name.
 */
#include "quarrix/src/query/field_tests.hpp"

#include <type_traits>

namespace quarrix {

char entry_type_code(const FieldEntry& entry) {
  static constexpr char kCodes[] = "suifodhbjp";
  // The kind's enum value is the index, so letters and enum must keep the same order: 0 gives 's',
  // 8 gives 'j'.
  return kCodes[static_cast<int>(entry.kind())];
}

const char* type_code_name(char code) {
  switch (code) {
    case 's': return "Str";
    case 'u': return "U64";
    case 'i': return "I64";
    case 'f': return "F64";
    case 'o': return "Bool";
    case 'd': return "Date";
    case 'h': return "Facet";
    case 'b': return "Bytes";
    case 'j': return "Json";
    case 'p': return "IpAddr";
    default: return "";
  }
}

}  // namespace quarrix
