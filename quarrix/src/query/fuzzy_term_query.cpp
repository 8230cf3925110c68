/*
 * Turns a fuzzy term into an automaton weight. The distance is checked first, then the term's type
 * code decides how its value bytes are read as text, and a shared builder makes the automaton from
 * that text. Bad input from the caller comes back as InvalidArgument, while a broken internal
 * assumption throws.
 */
#include "quarrix/src/query/fuzzy_term_query.hpp"

#include <array>
#include <mutex>
#include <stdexcept>
#include <string_view>

#include "platform/text/utf8.hpp"

namespace quarrix {

namespace {

// Exclusive limit: with a maximum of 2 it is 3, so distance 3 is the first one refused.
constexpr std::uint8_t kDistanceLimit = plat::automata::LevenshteinBuilder::kMaxDistance + 1;

std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

// Each pair of distance and transposition flag has its own cell and flag, so building one does not
// hold up callers of another. Threads that ask for the same pair wait for the first; if
// construction throws, the next call tries again.
const plat::automata::LevenshteinBuilder& levenshtein_builder(std::uint8_t distance, bool transposition_cost_one) {
  struct Cell {
    std::once_flag once;
    std::unique_ptr<const plat::automata::LevenshteinBuilder> builder;
  };
  static std::array<std::array<Cell, 2>, kDistanceLimit> table;
  if (distance >= kDistanceLimit) throw std::logic_error("Levenshtein distance above the builder table");
  Cell& cell = table[distance][transposition_cost_one ? 1 : 0];
  std::call_once(cell.once, [&] {
    cell.builder = std::make_unique<const plat::automata::LevenshteinBuilder>(distance, transposition_cost_one);
  });
  return *cell.builder;
}

std::string FuzzyTermQuery::fmt() const {
  return "FuzzyTermQuery { term: " + term_.to_string() + ", distance: " + std::to_string(distance_) +
         ", transposition_cost_one: " + (transposition_cost_one_ ? "true" : "false") +
         ", prefix: " + (prefix_ ? "true" : "false") + " }";
}

// The limit is tested before the builder is fetched, because levenshtein_builder throws for a
// distance this method should report as an error.
Result<std::unique_ptr<AutomatonWeight>> FuzzyTermQuery::automaton_weight() const {
  if (distance_ >= kDistanceLimit) {
    return fail(QuarrixError::invalid_argument("Levenshtein distance of " + std::to_string(distance_) +
                                               " is not allowed. Choose a value less than " +
                                               std::to_string(kDistanceLimit)));
  }
  const auto& builder = levenshtein_builder(distance_, transposition_cost_one_);

  const auto& bytes = term_.serialized_term();
  // The first byte of the serialized term is its type code; at() throws if there is none.
  const auto type = value_type_from_code(bytes.at(0));
  if (!type) throw std::logic_error("The term has an invalid type code");
  const auto value = term_.serialized_value_bytes();
  std::string_view text;
  std::optional<std::vector<std::uint8_t>> json_path_bytes;
  if (*type == ValueType::Str) {
    text = as_text(value);
    if (!plat::is_valid_utf8(text)) return fail(QuarrixError::invalid_argument("The fuzzy term query requires a string term."));
  } else if (*type == ValueType::Json) {
    const std::string_view all = as_text(value);
    const auto end_of_path = all.find('\0');
    if (end_of_path != std::string_view::npos) {
      // A zero byte at the very end has no type code after it; the length test avoids reading past
      // the value and leads to the same error as an unknown code.
      const auto inner = end_of_path + 1 < all.size()
                             ? value_type_from_code(static_cast<std::uint8_t>(all[end_of_path + 1]))
                             : std::nullopt;
      if (!inner) {
        return fail(QuarrixError::invalid_argument(
            "The fuzzy term query requires a string path type for a json term."));
      }
      if (*inner != ValueType::Str) {
        return fail(QuarrixError::invalid_argument(
            std::string("The fuzzy term query requires a string path type for a json term. Found ") +
            value_type_name(*inner)));
      }
      // The zero byte is kept as part of the path: with the zero at index 3, four bytes are
      // copied. A JSON term without a zero byte leaves the path absent.
      json_path_bytes.emplace(value.begin(), value.begin() + static_cast<std::ptrdiff_t>(end_of_path + 1));
    }
    text = all;
    if (!plat::is_valid_utf8(text)) {
      return fail(QuarrixError::invalid_argument("Failed to convert json term value bytes to utf8 string."));
    }
  } else {
    return fail(QuarrixError::invalid_argument("The fuzzy term query requires a string term."));
  }

  auto dfa = builder.build_dfa(text, prefix_);
  // The text has passed the UTF-8 check in both branches, so a failure here is not the caller's
  // input.
  if (!dfa) throw std::logic_error("a Levenshtein automaton over valid UTF-8 failed to build: " + dfa.error().message());
  return std::make_unique<AutomatonWeight>(term_.field(), std::move(*dfa), std::move(json_path_bytes));
}

Result<std::unique_ptr<QueryWeight>> FuzzyTermQuery::weight(const ScoringMode& /*mode*/) const {
  auto weight = automaton_weight();
  if (!weight) return fail(std::move(weight.error()));
  return std::unique_ptr<QueryWeight>(std::move(*weight));
}

}  // namespace quarrix
