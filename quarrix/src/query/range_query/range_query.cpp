/*
 * Chooses how a range is evaluated: from the field's column when the field is fast, else from its
 * term dictionary. One bound is enough, since either term names the field.
 */
#include "quarrix/src/query/range_query/range_query.hpp"

#include <stdexcept>

#include "quarrix/src/query/field_tests.hpp"
#include "quarrix/src/query/range_query/range_query_fastfield.hpp"
#include "quarrix/src/query/range_query/term_range_weight.hpp"

namespace quarrix {

const Term* RangeQuery::bound_term() const {
  if (const Term* t = bounds_.lower_bound.value()) return t;
  return bounds_.upper_bound.value();
}

std::string RangeQuery::fmt() const {
  return "RangeQuery { bounds: BoundsRange { lower_bound: " + bound_text(bounds_.lower_bound) +
         ", upper_bound: " + bound_text(bounds_.upper_bound) + " } }";
}

Result<std::unique_ptr<QueryWeight>> RangeQuery::weight(const ScoringMode& mode) const {
  const Term* term = bound_term();
  if (term == nullptr) return fail(QuarrixError::invalid_argument("At least one bound must be set"));
  const Schema& schema = mode.schema();
  // Field ids start at 0, so an id equal to the field count is already out of range; tested before
  // the entry is looked up.
  if (term->field().field_id() >= schema.num_fields()) {
    throw std::out_of_range("the range's field " + std::to_string(term->field().field_id()) + " is beyond the schema");
  }
  const FieldEntry& entry = schema.get_field_entry(term->field());
  const std::uint8_t code = term->serialized_term().front();
  if (type_code_name(static_cast<char>(code))[0] == '\0') throw std::logic_error("The term has an invalid type code");
  // The whole terms are passed on, because the column reader checks their type codes. Code 'h'
  // takes the dictionary even on a fast field.
  if (entry.is_fast() && code != 'h') {
    return std::unique_ptr<QueryWeight>(std::make_unique<FastFieldRangeWeight>(bounds_));
  }
  if (entry.kind() == FieldKind::JsonObject) {
    return fail(QuarrixError::invalid_argument("RangeQuery on JSON is only supported for fast fields currently"));
  }
  // The field travels separately, so the dictionary walk needs only the value bytes.
  return std::unique_ptr<QueryWeight>(std::make_unique<TermRangeWeight>(
      term->field(), bound_term_value_bytes(bounds_.lower_bound), bound_term_value_bytes(bounds_.upper_bound)));
}

}  // namespace quarrix
