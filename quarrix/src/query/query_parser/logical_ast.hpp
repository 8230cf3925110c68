#pragma once
// The logical query tree: what a user's query means over one schema. Leaves hold terms already
// encoded for their fields; the tree is later simplified and turned into runnable queries.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/automata/regex_automaton.hpp"
#include "quarrix/query_grammar/user_input_ast.hpp"
#include "quarrix/src/schema/term.hpp"

namespace quarrix {

using Occurrence = grammar::Occurrence;

// One side of a range of terms.
struct LiteralBound {
  enum class Kind : std::uint8_t { Included, Excluded, Unbounded };
  Kind kind = Kind::Unbounded;
  std::optional<Term> term;  // present unless Unbounded

  static LiteralBound included(Term t) { return {Kind::Included, std::move(t)}; }
  static LiteralBound excluded(Term t) { return {Kind::Excluded, std::move(t)}; }
  static LiteralBound unbounded() { return {}; }
  bool is_unbounded() const { return kind == Kind::Unbounded; }
  bool operator==(const LiteralBound&) const = default;
};

struct TermLiteral {
  Term term;
  bool operator==(const TermLiteral&) const = default;
};

struct PhraseLiteral {
  // (token position, term) in token order, all of one field.
  std::vector<std::pair<std::size_t, Term>> terms;
  std::uint32_t slop = 0;
  bool prefix = false;
  bool operator==(const PhraseLiteral&) const = default;
};

struct RangeLiteral {
  LiteralBound lower;
  LiteralBound upper;
  bool operator==(const RangeLiteral&) const = default;
};

struct SetLiteral {
  std::vector<Term> terms;
  bool operator==(const SetLiteral&) const = default;
};

struct AllLiteral {
  bool operator==(const AllLiteral&) const = default;
};

struct RegexLiteral {
  Field field;
  std::string pattern;
  // The compiled pattern, shared with whatever query is built from it.
  std::shared_ptr<const plat::automata::RegexAutomaton> automaton;
  bool operator==(const RegexLiteral& o) const { return field == o.field && pattern == o.pattern; }
};

using LogicalLiteral = std::variant<TermLiteral, PhraseLiteral, RangeLiteral, SetLiteral, AllLiteral, RegexLiteral>;

struct LogicalAst;

struct LogicalClause {
  Occurrence occurrence;
  std::unique_ptr<LogicalAst> ast;  // never null

  LogicalClause(Occurrence occ, LogicalAst tree);
  LogicalClause(const LogicalClause& other);
  LogicalClause& operator=(const LogicalClause& other);
  LogicalClause(LogicalClause&&) noexcept = default;
  LogicalClause& operator=(LogicalClause&&) noexcept = default;
  ~LogicalClause();
};

struct LogicalAst {
  struct Clause {
    std::vector<LogicalClause> clauses;
  };
  struct Leaf {
    LogicalLiteral literal;
  };
  struct Boost {
    std::unique_ptr<LogicalAst> ast;  // never null
    float factor = 1.0f;
  };

  std::variant<Clause, Leaf, Boost> node;

  static LogicalAst clause(std::vector<LogicalClause> clauses) { return LogicalAst{Clause{std::move(clauses)}}; }
  static LogicalAst leaf(LogicalLiteral literal) { return LogicalAst{Leaf{std::move(literal)}}; }
  static LogicalAst boost(LogicalAst inner, float factor);
  static LogicalAst empty() { return LogicalAst{}; }

  LogicalAst() : node(Clause{}) {}
  explicit LogicalAst(std::variant<Clause, Leaf, Boost> n) : node(std::move(n)) {}
  LogicalAst(const LogicalAst& other);
  LogicalAst& operator=(const LogicalAst& other);
  LogicalAst(LogicalAst&&) noexcept = default;
  LogicalAst& operator=(LogicalAst&&) noexcept = default;
  ~LogicalAst() = default;

  const Clause* as_clause() const { return std::get_if<Clause>(&node); }
  Clause* as_clause() { return std::get_if<Clause>(&node); }
  const Leaf* as_leaf() const { return std::get_if<Leaf>(&node); }
  const Boost* as_boost() const { return std::get_if<Boost>(&node); }
  bool is_empty_clause() const {
    const auto* c = as_clause();
    return c != nullptr && c->clauses.empty();
  }
};

bool operator==(const LogicalAst& a, const LogicalAst& b);
bool operator==(const LogicalClause& a, const LogicalClause& b);

// True when no document could match positively: looking through boosts, a leaf is not negative-only;
// a clause list is when each clause is MustNot or itself negative-only (an empty list is).
bool ast_is_negative_only(const LogicalAst& ast);

// Folds a Should or Must clause whose list holds only clauses of that same occurrence into its parent;
// leaves and boosts are kept as they are (boosts are not entered).
LogicalAst flatten_logical_ast(LogicalAst ast);

// Drops the clauses whose tree trims to nothing; a clause list left empty is nothing. Leaves and
// boosts are kept as they are.
std::optional<LogicalAst> trim_logical_ast(LogicalAst ast);

// A canonical text for tests: clause lists as "(+a -b ?c)", boosts as "(x)^2", terms in their
// debug form, phrases as Phrase([(pos, term), ...], slop=N, prefix=B), ranges as
// Range(Included(term), Unbounded), sets as Set([...]), All, Regex(field=N, /pattern/).
std::string to_debug_string(const LogicalAst& ast);

}  // namespace quarrix
