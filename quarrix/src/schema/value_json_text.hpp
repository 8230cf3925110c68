#pragma once
// Document values as compact JSON text: object keys sorted by byte order (a repeated key keeps its
// last value), floats in their shortest round-trip form, and kinds without a JSON form as null.
#include <string>
#include <string_view>

#include "quarrix/src/schema/owned_value.hpp"

namespace quarrix {

// Strings are written with plat::json::append_quoted.

// The float's text: shortest digits that read back; fixed notation with at least one fractional digit
// for decimal exponents -5..15, else d[.ddd]e±x. Only for finite values.
void append_json_float(std::string& out, double value);
// Compact JSON text of a value. Dates, facets, bytes, IP addresses, pre-tokenised strings, null and
// non-finite floats print as null.
std::string owned_value_to_json_text(const OwnedValue& value);
void append_owned_value_json(std::string& out, const OwnedValue& value);

}  // namespace quarrix
