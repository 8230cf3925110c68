/*
 * Gives the query tree value semantics and its debug text. Copying clones the trees held behind
 * owning pointers, so no two trees share a node, while equality, hashing and printing each descend
 * from the root through clause lists and boosts to the leaves. The functions for a clause and for
 * a tree call each other to make that descent. Equality and hashing are a pair: whatever compares
 * equal has to hash equal, so a change to one needs the matching change in the other.
 */
#include "quarrix/query_grammar/user_input_ast.hpp"

#include <bit>
#include <cmath>
#include <functional>
#include <limits>

namespace quarrix::grammar {

UserInputClause::UserInputClause(std::optional<Occurrence> occ, UserInputAst tree)
    : occurrence(occ), ast(std::make_unique<UserInputAst>(std::move(tree))) {}

// Copies the tree, not the pointer. It dereferences the other clause's tree, so a clause that has
// been moved from, whose pointer is null, may be assigned to or destroyed but not copied.
UserInputClause::UserInputClause(const UserInputClause& other)
    : occurrence(other.occurrence), ast(std::make_unique<UserInputAst>(*other.ast)) {}

UserInputClause& UserInputClause::operator=(const UserInputClause& other) {
  if (this != &other) {
    occurrence = other.occurrence;
    // The copy is complete before the old tree is released, so a source clause that lives inside
    // this clause's own tree is still alive while it is read.
    ast = std::make_unique<UserInputAst>(*other.ast);
  }
  return *this;
}

// Defined here because deleting through the unique_ptr needs the complete UserInputAst, which is
// only forward declared where the header defines the clause.
UserInputClause::~UserInputClause() = default;

UserInputAst UserInputAst::boost(UserInputAst inner, double factor) {
  return UserInputAst{Boost{std::make_unique<UserInputAst>(std::move(inner)), factor}};
}

namespace {

// The variant cannot be copied as a whole, because Boost holds a unique_ptr. A boost is therefore
// rebuilt around a clone of its inner tree, while a clause list copies through the copy
// constructor of its clauses, which clones each subtree in turn.
std::variant<UserInputAst::Clause, UserInputAst::Leaf, UserInputAst::Boost> copy_node(
    const std::variant<UserInputAst::Clause, UserInputAst::Leaf, UserInputAst::Boost>& node) {
  if (const auto* b = std::get_if<UserInputAst::Boost>(&node)) {
    return UserInputAst::Boost{std::make_unique<UserInputAst>(*b->ast), b->factor};
  }
  if (const auto* c = std::get_if<UserInputAst::Clause>(&node)) return *c;
  return std::get<UserInputAst::Leaf>(node);
}

// Plain == would make a tree with a NaN factor unequal to its own copy.
bool factors_equal(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

// The shifted seed makes the result depend on the order in which values are mixed.
void mix(std::size_t& seed, std::size_t v) { seed ^= v + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); }

std::size_t hash_text(const std::string& s) { return std::hash<std::string>{}(s); }

void mix_optional(std::size_t& seed, const std::optional<std::string>& s) {
  // The added 1 sets a text whose hash is 0 apart from an absent one.
  mix(seed, s ? hash_text(*s) + 1 : 0);
}

void mix_bound(std::size_t& seed, const UserInputBound& b) {
  mix(seed, static_cast<std::size_t>(b.kind));
  // The text is mixed in for an unbounded side too, since equality also compares it there.
  mix(seed, hash_text(b.text));
}

std::size_t hash_leaf(const UserInputLeaf& leaf) {
  // Starting from the alternative's index separates leaves of different kinds that hold the same
  // text. AllLeaf has no branch below, so the index is its whole hash; a new leaf kind without a
  // branch would likewise compile and hash by its index alone.
  std::size_t seed = leaf.index();
  std::visit(
      [&](const auto& l) {
        using T = std::decay_t<decltype(l)>;
        if constexpr (std::is_same_v<T, LiteralLeaf>) {
          mix_optional(seed, l.field_name);
          mix(seed, hash_text(l.phrase));
          mix(seed, static_cast<std::size_t>(l.quote));
          mix(seed, l.slop);
          mix(seed, l.prefix ? 1 : 0);
        } else if constexpr (std::is_same_v<T, RangeLeaf>) {
          mix_optional(seed, l.field_name);
          mix_bound(seed, l.lower);
          mix_bound(seed, l.upper);
        } else if constexpr (std::is_same_v<T, SetLeaf>) {
          mix_optional(seed, l.field_name);
          // Order matters here as it does in the vector comparison: [a b] and [b a] are different
          // leaves.
          for (const auto& e : l.elements) mix(seed, hash_text(e));
        } else if constexpr (std::is_same_v<T, ExistsLeaf>) {
          mix(seed, hash_text(l.field_name));
        } else if constexpr (std::is_same_v<T, RegexLeaf>) {
          mix_optional(seed, l.field_name);
          mix(seed, hash_text(l.pattern));
        }
      },
      leaf);
  return seed;
}

std::size_t hash_factor(double f) {
  // NaN has many bit patterns and the hash below works on bits, so they are folded into one to
  // agree with factors_equal.
  if (std::isnan(f)) f = std::numeric_limits<double>::quiet_NaN();
  if (f == 0.0) f = 0.0;  // -0.0 hashes as 0.0
  return std::hash<std::uint64_t>{}(std::bit_cast<std::uint64_t>(f));
}

std::string occurrence_prefix(const std::optional<Occurrence>& occ) {
  if (!occ) return "";
  switch (*occ) {
    case Occurrence::Must: return "+";
    case Occurrence::MustNot: return "-";
    case Occurrence::Should: return "?";
  }
  return "";
}

std::string field_prefix(const std::optional<std::string>& field) { return field ? *field + ":" : ""; }

std::string format_factor(double f) {
  // The fixed form has six decimals, so close factors can print alike: 0.0000001 becomes
  // "0.000000" and then "0".
  std::string s = std::to_string(f);
  // Drop trailing zeros of the fixed form ("2.000000" -> "2", "0.500000" -> "0.5").
  if (s.find('.') != std::string::npos) {
    while (!s.empty() && s.back() == '0') s.pop_back();
    // The loop above stops at the point, which keeps the zeros before it: "10.000000" becomes
    // "10." and then "10". Infinity and NaN have no point and pass unchanged.
    if (!s.empty() && s.back() == '.') s.pop_back();
  }
  return s;
}

// Texts are written without escaping, so different leaves can print the same: an unquoted literal
// * without a field looks like the all leaf.
std::string leaf_text(const UserInputLeaf& leaf) {
  return std::visit(
      [](const auto& l) -> std::string {
        using T = std::decay_t<decltype(l)>;
        if constexpr (std::is_same_v<T, LiteralLeaf>) {
          std::string out = field_prefix(l.field_name);
          const char* q = l.quote == QuoteStyle::Single ? "'" : l.quote == QuoteStyle::Double ? "\"" : "";
          out += q + l.phrase + q;
          if (l.slop != 0) out += "{slop=" + std::to_string(l.slop) + "}";
          if (l.prefix) out += "{prefix}";
          return out;
        } else if constexpr (std::is_same_v<T, AllLeaf>) {
          return "*";
        } else if constexpr (std::is_same_v<T, RangeLeaf>) {
          std::string out = field_prefix(l.field_name);
          // Each side picks its own bracket, and the stored text of an unbounded side is not
          // printed.
          switch (l.lower.kind) {
            case UserInputBound::Kind::Included: out += "[" + l.lower.text; break;
            case UserInputBound::Kind::Excluded: out += "{" + l.lower.text; break;
            case UserInputBound::Kind::Unbounded: out += "(*"; break;
          }
          out += " TO ";
          switch (l.upper.kind) {
            case UserInputBound::Kind::Included: out += l.upper.text + "]"; break;
            case UserInputBound::Kind::Excluded: out += l.upper.text + "}"; break;
            case UserInputBound::Kind::Unbounded: out += "*)"; break;
          }
          return out;
        } else if constexpr (std::is_same_v<T, SetLeaf>) {
          std::string out = field_prefix(l.field_name) + "IN [";
          // The separator goes before each element but the first, so an empty set prints as IN [].
          for (std::size_t i = 0; i < l.elements.size(); ++i) out += (i ? " " : "") + l.elements[i];
          return out + "]";
        } else if constexpr (std::is_same_v<T, ExistsLeaf>) {
          return "exists(" + l.field_name + ")";
        } else {
          return field_prefix(l.field_name) + "/" + l.pattern + "/";
        }
      },
      leaf);
}

}  // namespace

UserInputAst::UserInputAst(const UserInputAst& other) : node(copy_node(other.node)) {}

UserInputAst& UserInputAst::operator=(const UserInputAst& other) {
  // The new node is fully built before the old one is replaced, so a tree can be assigned from one
  // of its own subtrees.
  if (this != &other) node = copy_node(other.node);
  return *this;
}

bool operator==(const UserInputClause& a, const UserInputClause& b) {
  // Compares the trees behind the pointers, not the addresses.
  return a.occurrence == b.occurrence && *a.ast == *b.ast;
}

bool operator==(const UserInputAst& a, const UserInputAst& b) {
  // Equal indexes guarantee that b holds the same alternative as a, which is why the pointers
  // taken from b below are used without a null check.
  if (a.node.index() != b.node.index()) return false;
  if (const auto* ca = a.as_clause()) return ca->clauses == b.as_clause()->clauses;
  if (const auto* la = a.as_leaf()) return la->leaf == b.as_leaf()->leaf;
  const auto* ba = a.as_boost();
  const auto* bb = b.as_boost();
  return factors_equal(ba->factor, bb->factor) && *ba->ast == *bb->ast;
}

std::size_t hash_value(const UserInputClause& clause) {
  // An absent occurrence gives 0 and the others shift up by one (Should 1, Must 2, MustNot 3), so
  // absent and Should stay distinct.
  std::size_t seed = clause.occurrence ? static_cast<std::size_t>(*clause.occurrence) + 1 : 0;
  mix(seed, hash_value(*clause.ast));
  return seed;
}

std::size_t hash_value(const UserInputAst& ast) {
  std::size_t seed = ast.node.index();
  if (const auto* c = ast.as_clause()) {
    mix(seed, c->clauses.size());
    for (const auto& clause : c->clauses) mix(seed, hash_value(clause));
  } else if (const auto* l = ast.as_leaf()) {
    mix(seed, hash_leaf(l->leaf));
  } else {
    const auto* b = ast.as_boost();
    mix(seed, hash_factor(b->factor));
    mix(seed, hash_value(*b->ast));
  }
  return seed;
}

std::string to_debug_string(const UserInputAst& ast) {
  if (const auto* c = ast.as_clause()) {
    std::string out = "(";
    for (std::size_t i = 0; i < c->clauses.size(); ++i) {
      if (i) out += " ";
      out += occurrence_prefix(c->clauses[i].occurrence) + to_debug_string(*c->clauses[i].ast);
    }
    return out + ")";
  }
  if (const auto* l = ast.as_leaf()) return leaf_text(l->leaf);
  const auto* b = ast.as_boost();
  // Nested inside a clause list, a must clause holding a:x boosted by 2 gives (+(a:x)^2).
  return "(" + to_debug_string(*b->ast) + ")^" + format_factor(b->factor);
}

}  // namespace quarrix::grammar
