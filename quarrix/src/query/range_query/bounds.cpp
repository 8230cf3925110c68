/*
 * Converts term bounds to key-byte bounds and to text, keeping each end included, excluded or
 * open.
 */
#include "quarrix/src/query/range_query/bounds.hpp"

namespace quarrix {

KeyBytesBound bound_term_value_bytes(const TermBound& bound) {
  return bound.map([](const Term& t) {
    // Copied into a vector, so the new bound owns its key bytes.
    const auto bytes = t.serialized_value_bytes();
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
  });
}

std::string bound_text(const TermBound& bound) {
  switch (bound.kind()) {
    case TermBound::Kind::Included: return "Included(" + bound.value()->to_string() + ")";
    case TermBound::Kind::Excluded: return "Excluded(" + bound.value()->to_string() + ")";
    default: return "Unbounded";
  }
}

}  // namespace quarrix
