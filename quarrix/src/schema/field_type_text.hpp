#pragma once
// The one-line text form of a field's type and options, as messages print it:
//   Facet(FacetOptions { stored: true })
//   Str(TextOptions { indexing: Some(TextFieldIndexing { record: Basic, fieldnorms: true,
//       tokenizer: TokenizerName("raw") }), stored: true, fast: IsEnabled(true), coerce: false })

#include <string>

#include "quarrix/src/schema/field_entry.hpp"

namespace quarrix {

std::string field_type_text(FieldKind kind, const FieldOptions& options);
inline std::string field_type_text(const FieldEntry& entry) { return field_type_text(entry.kind(), entry.options()); }

}  // namespace quarrix
