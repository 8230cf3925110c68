#pragma once
// The query language's syntax: turns a user's query text into a `UserInputAst`, and the normalisation
// that runs on the tree afterwards.

#include <cstddef>
#include <string_view>

#include <tl/expected.hpp>

#include "quarrix/query_grammar/user_input_ast.hpp"

namespace quarrix::grammar {

// Parentheses, NOT and field groups nest at most this deep; deeper input is a syntax error, so no
// query text can exhaust the stack of the parser or of anything that later walks the tree.
inline constexpr std::size_t kMaxNestingDepth = 100;

// A soft failure means the text is not a query; a hard one that it nests deeper than allowed.
enum class GrammarFailure { Soft, Hard };

struct GrammarOutcome {
  UserInputAst ast;
  // The text after the tree and its trailing whitespace; the caller decides what a non-empty rest means.
  std::string_view rest;
};

// Leading and trailing whitespace (space, tab, LF, CR) around the tree is consumed.
tl::expected<GrammarOutcome, GrammarFailure> parse_user_input(std::string_view text);

// Bottom up over clause lists (not inside boosts): drops a clause equal to an earlier one of the same
// list, then replaces a clause without occurrence whose tree is a one-clause list by that inner clause.
UserInputAst normalize_user_input(UserInputAst ast);

}  // namespace quarrix::grammar
