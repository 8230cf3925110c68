#pragma once
// The tree of a user's query as the grammar reads it: clause lists with optional occurrences, boosts,
// and leaves whose field names and values are still plain text. Nothing here knows the schema.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace quarrix::grammar {

enum class Occurrence : std::uint8_t { Should = 0, Must = 1, MustNot = 2 };

enum class QuoteStyle : std::uint8_t { None, Single, Double };

// One side of a range: a bound text kept as typed, or open.
struct UserInputBound {
  enum class Kind : std::uint8_t { Included, Excluded, Unbounded };
  Kind kind = Kind::Unbounded;
  std::string text;

  static UserInputBound included(std::string t) { return {Kind::Included, std::move(t)}; }
  static UserInputBound excluded(std::string t) { return {Kind::Excluded, std::move(t)}; }
  static UserInputBound unbounded() { return {}; }
  bool operator==(const UserInputBound&) const = default;
};

struct LiteralLeaf {
  std::optional<std::string> field_name;
  std::string phrase;
  QuoteStyle quote = QuoteStyle::None;
  std::uint32_t slop = 0;
  bool prefix = false;
  bool operator==(const LiteralLeaf&) const = default;
};

struct AllLeaf {
  bool operator==(const AllLeaf&) const = default;
};

struct RangeLeaf {
  std::optional<std::string> field_name;
  UserInputBound lower;
  UserInputBound upper;
  bool operator==(const RangeLeaf&) const = default;
};

struct SetLeaf {
  std::optional<std::string> field_name;
  std::vector<std::string> elements;
  bool operator==(const SetLeaf&) const = default;
};

struct ExistsLeaf {
  std::string field_name;
  bool operator==(const ExistsLeaf&) const = default;
};

struct RegexLeaf {
  std::optional<std::string> field_name;
  std::string pattern;
  bool operator==(const RegexLeaf&) const = default;
};

using UserInputLeaf = std::variant<LiteralLeaf, AllLeaf, RangeLeaf, SetLeaf, ExistsLeaf, RegexLeaf>;

struct UserInputAst;

struct UserInputClause {
  std::optional<Occurrence> occurrence;
  // Never null.
  std::unique_ptr<UserInputAst> ast;

  UserInputClause(std::optional<Occurrence> occ, UserInputAst tree);
  UserInputClause(const UserInputClause& other);
  UserInputClause& operator=(const UserInputClause& other);
  UserInputClause(UserInputClause&&) noexcept = default;
  UserInputClause& operator=(UserInputClause&&) noexcept = default;
  ~UserInputClause();
};

struct UserInputAst {
  struct Clause {
    std::vector<UserInputClause> clauses;
  };
  struct Leaf {
    UserInputLeaf leaf;
  };
  struct Boost {
    std::unique_ptr<UserInputAst> ast;  // never null
    double factor = 1.0;
  };

  std::variant<Clause, Leaf, Boost> node;

  static UserInputAst clause(std::vector<UserInputClause> clauses) { return UserInputAst{Clause{std::move(clauses)}}; }
  static UserInputAst leaf(UserInputLeaf leaf) { return UserInputAst{Leaf{std::move(leaf)}}; }
  static UserInputAst boost(UserInputAst inner, double factor);

  UserInputAst() : node(Clause{}) {}
  explicit UserInputAst(std::variant<Clause, Leaf, Boost> n) : node(std::move(n)) {}
  UserInputAst(const UserInputAst& other);
  UserInputAst& operator=(const UserInputAst& other);
  UserInputAst(UserInputAst&&) noexcept = default;
  UserInputAst& operator=(UserInputAst&&) noexcept = default;
  ~UserInputAst() = default;

  const Clause* as_clause() const { return std::get_if<Clause>(&node); }
  Clause* as_clause() { return std::get_if<Clause>(&node); }
  const Leaf* as_leaf() const { return std::get_if<Leaf>(&node); }
  const Boost* as_boost() const { return std::get_if<Boost>(&node); }
};

// Structural equality; boost factors compare as floats, except that two NaN factors are equal.
bool operator==(const UserInputAst& a, const UserInputAst& b);
bool operator==(const UserInputClause& a, const UserInputClause& b);

// A hash consistent with the equality above (a NaN factor hashes as the canonical NaN, -0.0 as 0.0).
std::size_t hash_value(const UserInputAst& ast);
std::size_t hash_value(const UserInputClause& clause);

// A compact canonical text of the tree, for tests and debugging:
//   clause list  ( c1 c2 ... ) where each clause is prefixed + (must), - (must not), ? (should) or
//                nothing (absent);
//   boost        (tree)^factor;
//   literal      field:text, field:'text' or field:"text", then {slop=N} when not 0 and {prefix};
//   all          *;      exists  exists(field);     regex  field:/pattern/;
//   range        field:[a TO b} with (* and *) for open sides;  set  field:IN [a b].
// Leaves without a field omit "field:".
std::string to_debug_string(const UserInputAst& ast);

}  // namespace quarrix::grammar
