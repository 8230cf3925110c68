/*
 * Rebuilds a clause list in two passes: one normalises each child and keeps the first of equal
 * clauses, the next unwraps unsigned one-clause lists.
 */
#include <unordered_map>
#include <vector>

#include "quarrix/query_grammar/query_grammar.hpp"

namespace quarrix::grammar {

UserInputAst normalize_user_input(UserInputAst ast) {
  auto* list = ast.as_clause();
  if (list == nullptr) return ast;

  std::vector<UserInputClause> kept;
  kept.reserve(list->clauses.size());
  // Hash of a kept clause -> its positions in `kept`, to find equal clauses without comparing all pairs.
  std::unordered_multimap<std::size_t, std::size_t> seen;
  for (auto& clause : list->clauses) {
    *clause.ast = normalize_user_input(std::move(*clause.ast));
    // Hashed after the child is normalised, so clauses that only become equal by normalising still
    // meet here.
    const std::size_t h = hash_value(clause);
    bool duplicate = false;
    for (auto [it, end] = seen.equal_range(h); it != end; ++it) {
      if (kept[it->second] == clause) {
        duplicate = true;
        break;
      }
    }
    if (duplicate) continue;
    seen.emplace(h, kept.size());
    kept.push_back(std::move(clause));
  }

  for (auto& clause : kept) {
    if (clause.occurrence) continue;
    auto* inner = clause.ast->as_clause();
    if (inner == nullptr || inner->clauses.size() != 1) continue;
    // The inner clause lives inside `clause.ast`; it is moved out first because assigning to
    // `clause` releases that tree.
    UserInputClause only = std::move(inner->clauses.front());
    clause = std::move(only);
  }
  return UserInputAst::clause(std::move(kept));
}

}  // namespace quarrix::grammar
