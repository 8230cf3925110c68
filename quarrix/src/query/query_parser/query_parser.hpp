#pragma once
// The query parser: maps the grammar's user-input tree onto a schema. Each leaf is resolved to its
// target fields, its text converted into terms of the field's type or tokenized by the field's
// analyzer, and the result becomes the logical tree. Every failure is a QueryParseError; no query text
// can stop the program.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "platform/automata/regex_automaton.hpp"
#include "quarrix/query_grammar/user_input_ast.hpp"
#include "quarrix/src/query/query_parser/logical_ast.hpp"
#include "quarrix/src/query/query_parser/query_parse_error.hpp"
#include "quarrix/src/schema/schema.hpp"
#include "quarrix/src/schema/term.hpp"
#include "quarrix/src/tokenizer/tokenizer_manager.hpp"

namespace quarrix {

// How the terms of one field become fuzzy terms when the logical tree is turned into queries.
struct FuzzySetting {
  bool prefix = false;
  std::uint8_t distance = 1;
  bool transposition_cost_one = true;
  bool operator==(const FuzzySetting&) const = default;
};

// Compiles a regular expression into an automaton over term bytes, or says why it cannot.
using RegexCompiler = std::function<tl::expected<std::shared_ptr<const plat::automata::RegexAutomaton>, std::string>(
    std::string_view pattern)>;

// The engine's compiler: RegexAutomaton::compile, its error message as the reason.
tl::expected<std::shared_ptr<const plat::automata::RegexAutomaton>, std::string> compile_regex(std::string_view pattern);

// The outcome of converting part of the user's tree: the logical tree (absent when the part yields
// nothing) and the errors met, in text order.
struct LeafConversion {
  std::optional<LogicalAst> ast;
  std::vector<QueryParseError> errors;
};

struct LogicalConversion {
  LogicalAst ast;
  std::vector<QueryParseError> errors;
};

// A phrase's slop is kept in a byte by the phrase scorer; a larger one is refused.
inline constexpr std::uint32_t kMaxPhraseSlop = 255;

class QueryParser {
 public:
  QueryParser(Schema schema, std::vector<Field> default_fields, TokenizerManager tokenizer_manager);

  // The parser of an index's query text: default fields are the indexed text fields in schema order,
  // the default occurrence is Should, regular expressions are refused, no boosts, no fuzzy fields.
  static QueryParser for_index(Schema schema, TokenizerManager tokenizer_manager);

  void set_conjunction_by_default(bool on) { conjunction_by_default_ = on; }
  void set_field_boost(Field field, float boost) { field_boosts_[field.field_id()] = boost; }
  void set_field_fuzzy(Field field, FuzzySetting setting) { field_fuzzy_[field.field_id()] = setting; }
  // Allows regular-expression leaves, compiled by `compiler` (the engine's own by default).
  void allow_regexes(RegexCompiler compiler = compile_regex) {
    regexes_allowed_ = true;
    regex_compiler_ = std::move(compiler);
  }

  const Schema& schema() const { return schema_; }
  const std::vector<Field>& default_fields() const { return default_fields_; }
  Occurrence default_occurrence() const { return conjunction_by_default_ ? Occurrence::Must : Occurrence::Should; }
  // Field id -> fuzzy setting.
  const std::map<std::uint32_t, FuzzySetting>& field_fuzzy() const { return field_fuzzy_; }

  // One leaf of the user's tree.
  LeafConversion compute_leaf_ast(const grammar::UserInputLeaf& leaf) const;
  // The term of one range bound or set element of `field` (with the JSON path inside it, if any).
  tl::expected<Term, QueryParseError> boundary_term(Field field, std::string_view json_path, std::string_view text) const;
  // The whole user tree, clause by clause; an absent occurrence becomes the default one, a leaf that
  // yields nothing an empty clause list, and the errors of all leaves are kept in order.
  LogicalConversion compute_logical_ast(const grammar::UserInputAst& ast) const;

  // A query text to its logical tree: leading whitespace removed, grammar, normalisation, leaf
  // conversion, the check that something is searched for positively; the first error found is the
  // result. An empty text is the empty clause list.
  tl::expected<LogicalAst, QueryParseError> parse_logical(std::string_view query_text) const;

 private:
  struct Target {
    Field field;
    std::string json_path;
  };

  tl::expected<std::vector<LogicalLiteral>, QueryParseError> literals_of_target(const Target& target,
                                                                               const grammar::LiteralLeaf& lit) const;
  LeafConversion literal_leaf(const grammar::LiteralLeaf& lit) const;
  LeafConversion range_leaf(const grammar::RangeLeaf& range) const;
  LeafConversion set_leaf(const grammar::SetLeaf& set) const;
  LeafConversion regex_leaf(const grammar::RegexLeaf& regex) const;

  Schema schema_;
  std::vector<Field> default_fields_;
  TokenizerManager tokenizer_manager_;
  std::map<std::uint32_t, float> field_boosts_;
  std::map<std::uint32_t, FuzzySetting> field_fuzzy_;
  bool conjunction_by_default_ = false;
  bool regexes_allowed_ = false;
  RegexCompiler regex_compiler_;
};

}  // namespace quarrix
