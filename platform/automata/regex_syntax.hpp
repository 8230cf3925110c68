#pragma once
// The syntax of the regular expressions the automaton compiler takes, parsed into a small tree over
// Unicode scalar values.
//
// Supported: literals (any character, escaped punctuation, \a \f \t \n \r \v, \xHH, \x{H...}), the
// dot (any character but a line feed; any character under the s flag), classes [...] and [^...] with
// ranges, escapes and POSIX names ([:alpha:], [:^digit:], ...), the ASCII classes \d \s \w and their
// negations, groups (...), (?:...), (?P<name>...) and (?<name>...), alternation, the repetitions
// * + ? {n} {n,} {n,m} (counts up to 1000), and the flags i (case folding for ASCII and Latin-1
// letters), s, m, U and u in (?flags) and (?flags:...). The pattern is matched against whole keys.
//
// Refused with a fixed text (valid syntax the automata cannot express): the word-boundary
// assertions \b \B, the empty-match assertions ^ $ \A \z, lazy repetitions (x*? and the like, or
// greedy ones under U), and byte literals (\x80 and above, the dot and negated classes outside
// Unicode mode). Syntax errors win over refusals: the whole pattern is parsed first.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error/error.hpp"

namespace plat::automata {

// Inclusive ranges of scalar values, sorted, disjoint and not adjacent.
using CharRanges = std::vector<std::pair<char32_t, char32_t>>;

struct RegexNode {
  enum class Kind { Empty, Class, Concat, Alternate, Repeat };
  static constexpr uint32_t kUnbounded = UINT32_MAX;

  Kind kind = Kind::Empty;
  CharRanges ranges;                               // Class
  std::vector<std::unique_ptr<RegexNode>> children;  // Concat, Alternate; Repeat: one
  uint32_t min = 0;                                // Repeat
  uint32_t max = 0;                                // Repeat; kUnbounded for no upper bound
};

// The refusal texts.
inline constexpr std::string_view kWordBoundaryRefusal = "Word boundary operators are not allowed.";
inline constexpr std::string_view kLazyRepetitionRefusal = "Lazy reptition operators such as '+?' are not allowed.";
inline constexpr std::string_view kEmptyMatchRefusal = "Empty match operators are not allowed (hopefully temporary).";
inline constexpr std::string_view kByteLiteralRefusal = "Byte literals are not allowed.";

// Deepest nesting of groups and repetitions accepted; deeper patterns are a syntax error.
inline constexpr int kMaxRegexNesting = 200;
// Largest repetition count.
inline constexpr uint32_t kMaxRepeatCount = 1000;

// The tree of `pattern`, or an error (kind InvalidInput) whose message is a syntax error
// ("regex parse error: ... at offset N", N counted in characters) or one of the refusal texts.
Result<std::unique_ptr<RegexNode>> parse_regex(std::string_view pattern);

}  // namespace plat::automata
