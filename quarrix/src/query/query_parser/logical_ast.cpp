/*
 * Copies, compares, simplifies and prints the logical query tree. Nodes own their children through
 * unique pointers, so copies are deep and recurse through copy_node, while flattening and trimming
 * take the tree by value and move its parts into a new list. Those two passes descend through
 * clause lists only; the negative-only test, comparison and printing also look inside boosts.
 */
#include "quarrix/src/query/query_parser/logical_ast.hpp"

#include <algorithm>
#include <cstdio>

namespace quarrix {

LogicalClause::LogicalClause(Occurrence occ, LogicalAst tree)
    : occurrence(occ), ast(std::make_unique<LogicalAst>(std::move(tree))) {}

// Dereferences the other clause's tree, so a moved-from clause, whose pointer is null, must not be
// copied.
LogicalClause::LogicalClause(const LogicalClause& other)
    : occurrence(other.occurrence), ast(std::make_unique<LogicalAst>(*other.ast)) {}

LogicalClause& LogicalClause::operator=(const LogicalClause& other) {
  if (this != &other) {
    occurrence = other.occurrence;
    // The copy is complete before the old tree is released, so `other` may itself lie inside that
    // old tree.
    ast = std::make_unique<LogicalAst>(*other.ast);
  }
  return *this;
}

// Defined here because destroying the unique pointer needs the complete LogicalAst, which the
// header declares only after this class.
LogicalClause::~LogicalClause() = default;

LogicalAst LogicalAst::boost(LogicalAst inner, float factor) {
  return LogicalAst{Boost{std::make_unique<LogicalAst>(std::move(inner)), factor}};
}

namespace {

// The variant has no copy of its own because Boost holds a unique pointer. Boosts are cloned by
// hand; clause lists copy through LogicalClause, which leads back here for each subtree.
std::variant<LogicalAst::Clause, LogicalAst::Leaf, LogicalAst::Boost> copy_node(
    const std::variant<LogicalAst::Clause, LogicalAst::Leaf, LogicalAst::Boost>& node) {
  if (const auto* b = std::get_if<LogicalAst::Boost>(&node)) {
    return LogicalAst::Boost{std::make_unique<LogicalAst>(*b->ast), b->factor};
  }
  if (const auto* c = std::get_if<LogicalAst::Clause>(&node)) return *c;
  return std::get<LogicalAst::Leaf>(node);
}

const char* occurrence_prefix(Occurrence occ) {
  switch (occ) {
    case Occurrence::Must: return "+";
    case Occurrence::MustNot: return "-";
    case Occurrence::Should: return "?";
  }
  return "";
}

std::string bound_text(const LiteralBound& b) {
  switch (b.kind) {
    // Relies on the term being present for both bounded kinds.
    case LiteralBound::Kind::Included: return "Included(" + b.term->to_string() + ")";
    case LiteralBound::Kind::Excluded: return "Excluded(" + b.term->to_string() + ")";
    case LiteralBound::Kind::Unbounded: return "Unbounded";
  }
  return "Unbounded";
}

std::string literal_text(const LogicalLiteral& literal) {
  return std::visit(
      [](const auto& l) -> std::string {
        using T = std::decay_t<decltype(l)>;
        if constexpr (std::is_same_v<T, TermLiteral>) {
          return l.term.to_string();
        } else if constexpr (std::is_same_v<T, PhraseLiteral>) {
          std::string out = "Phrase([";
          for (std::size_t i = 0; i < l.terms.size(); ++i) {
            if (i) out += ", ";
            out += "(" + std::to_string(l.terms[i].first) + ", " + l.terms[i].second.to_string() + ")";
          }
          return out + "], slop=" + std::to_string(l.slop) + ", prefix=" + (l.prefix ? "true" : "false") + ")";
        } else if constexpr (std::is_same_v<T, RangeLiteral>) {
          return "Range(" + bound_text(l.lower) + ", " + bound_text(l.upper) + ")";
        } else if constexpr (std::is_same_v<T, SetLiteral>) {
          std::string out = "Set([";
          for (std::size_t i = 0; i < l.terms.size(); ++i) out += (i ? ", " : "") + l.terms[i].to_string();
          return out + "])";
        } else if constexpr (std::is_same_v<T, AllLiteral>) {
          return "All";
        } else {
          // RegexLiteral is the one alternative left for this branch; a newly added literal type
          // would land here too, so give it a branch of its own.
          return "Regex(field=" + std::to_string(l.field.field_id()) + ", /" + l.pattern + "/)";
        }
      },
      literal);
}

}  // namespace

LogicalAst::LogicalAst(const LogicalAst& other) : node(copy_node(other.node)) {}

LogicalAst& LogicalAst::operator=(const LogicalAst& other) {
  if (this != &other) node = copy_node(other.node);
  return *this;
}

bool operator==(const LogicalClause& a, const LogicalClause& b) {
  return a.occurrence == b.occurrence && *a.ast == *b.ast;
}

bool operator==(const LogicalAst& a, const LogicalAst& b) {
  // Equal indexes guarantee that the accessors on `b` below return non-null for the kind found in
  // `a`. Clause lists compare in order, so (+a ?b) differs from (?b +a).
  if (a.node.index() != b.node.index()) return false;
  if (const auto* c = a.as_clause()) return c->clauses == b.as_clause()->clauses;
  if (const auto* l = a.as_leaf()) return l->literal == b.as_leaf()->literal;
  return a.as_boost()->factor == b.as_boost()->factor && *a.as_boost()->ast == *b.as_boost()->ast;
}

bool ast_is_negative_only(const LogicalAst& ast) {
  const LogicalAst* node = &ast;
  while (const auto* b = node->as_boost()) node = b->ast.get();
  const auto* list = node->as_clause();
  if (list == nullptr) return false;
  for (const auto& clause : list->clauses) {
    // A MustNot clause settles itself without a look at its tree. For (?(-a -b))^2 the boost is
    // stripped, the Should clause recurses into two MustNot clauses, and the result is true; (-a
    // +b) is false because of the leaf b.
    if (clause.occurrence != Occurrence::MustNot && !ast_is_negative_only(*clause.ast)) return false;
  }
  return true;
}

LogicalAst flatten_logical_ast(LogicalAst ast) {
  auto* list = ast.as_clause();
  if (list == nullptr) return ast;
  std::vector<LogicalClause> out;
  out.reserve(list->clauses.size());
  for (auto& clause : list->clauses) {
    // Children are flattened first, so a nested chain collapses in one call: (?a ?(?b ?(?c ?d)))
    // becomes (?a ?b ?c ?d).
    LogicalAst flat = flatten_logical_ast(std::move(*clause.ast));
    auto* inner = flat.as_clause();
    // MustNot is excluded because negating a list of negations is not the same as listing them.
    // Differing occurrences, as in (+a +(?b ?c)), keep their nesting. all_of holds for an empty
    // list, so a Must or Should clause over one vanishes here.
    const bool foldable = clause.occurrence != Occurrence::MustNot && inner != nullptr &&
                          std::all_of(inner->clauses.begin(), inner->clauses.end(),
                                      [&](const LogicalClause& c) { return c.occurrence == clause.occurrence; });
    if (foldable) {
      for (auto& c : inner->clauses) out.push_back(std::move(c));
    } else {
      out.emplace_back(clause.occurrence, std::move(flat));
    }
  }
  return LogicalAst::clause(std::move(out));
}

std::optional<LogicalAst> trim_logical_ast(LogicalAst ast) {
  auto* list = ast.as_clause();
  if (list == nullptr) return ast;
  std::vector<LogicalClause> kept;
  for (auto& clause : list->clauses) {
    // Trimming the child first lets emptiness travel upwards: in (+a ?(?())) the innermost list is
    // nothing, so its parent is too, and (+a) remains. The occurrence plays no part, so even a
    // Must clause is dropped.
    if (auto trimmed = trim_logical_ast(std::move(*clause.ast))) kept.emplace_back(clause.occurrence, std::move(*trimmed));
  }
  if (kept.empty()) return std::nullopt;
  return LogicalAst::clause(std::move(kept));
}

std::string to_debug_string(const LogicalAst& ast) {
  if (const auto* c = ast.as_clause()) {
    std::string out = "(";
    for (std::size_t i = 0; i < c->clauses.size(); ++i) {
      if (i) out += " ";
      out += occurrence_prefix(c->clauses[i].occurrence) + to_debug_string(*c->clauses[i].ast);
    }
    return out + ")";
  }
  if (const auto* l = ast.as_leaf()) return literal_text(l->literal);
  // Neither a clause list nor a leaf, so the node is a boost and the pointer is not null.
  const auto* b = ast.as_boost();
  char buf[32];
  // %g keeps six significant digits: 2.0 prints as 2 and 1.2345678 as 1.23457. Trees with nearly
  // equal factors can therefore print alike yet compare unequal.
  std::snprintf(buf, sizeof buf, "%g", static_cast<double>(b->factor));
  return "(" + to_debug_string(*b->ast) + ")^" + buf;
}

}  // namespace quarrix
