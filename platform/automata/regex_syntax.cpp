/*
 * Parses a pattern by recursive descent into a tree of character classes, concatenations,
 * alternations and repetitions. The pattern is decoded to code points first, and one position
 * moves through them, from alternation to concatenation to atom and its repetition, with groups
 * recursing back to alternation. Flags are applied while nodes are built, so the tree carries
 * none. A syntax error stops the parse, whereas a refusal of a valid but unsupported construct is
 * only noted and parsing goes on, so a syntax error further along still takes precedence. Class
 * ranges leave here sorted, disjoint and without surrogates.
 */
#include "platform/automata/regex_syntax.hpp"

#include <algorithm>
#include <optional>

#include "platform/automata/utf8_decode.hpp"

namespace plat::automata {

namespace {

constexpr char32_t kMaxScalar = 0x10FFFF;

// Sorts and merges `ranges` and takes the surrogates out.
CharRanges normalized(CharRanges ranges) {
  std::sort(ranges.begin(), ranges.end());
  CharRanges merged;
  for (auto [lo, hi] : ranges) {
    // Touching ranges merge as well as overlapping ones: a-c and d-f become a-f.
    if (!merged.empty() && lo <= merged.back().second + 1) {
      // The larger end is kept because the new range may lie inside the previous one, as c-d does
      // in a-z.
      merged.back().second = std::max(merged.back().second, hi);
    } else {
      merged.emplace_back(lo, hi);
    }
  }
  CharRanges out;
  for (auto [lo, hi] : merged) {
    if (hi < 0xD800 || lo > 0xDFFF) {
      out.emplace_back(lo, hi);
      continue;
    }
    // A range across the surrogates is cut in two: [0xD000, 0xE100] leaves [0xD000, 0xD7FF] and
    // [0xE000, 0xE100].
    if (lo < 0xD800) out.emplace_back(lo, 0xD7FF);
    if (hi > 0xDFFF) out.emplace_back(0xE000, hi);
  }
  return out;
}

// Collects the gaps between the ranges, which must be sorted and disjoint. The digits give [0,
// 0x2F] and [0x3A, 0x10FFFF], and an empty input gives every scalar value. The final normalization
// matters because the surrogates missing from the input show up here as a gap.
CharRanges complement(const CharRanges& ranges) {
  CharRanges out;
  char32_t next = 0;
  for (auto [lo, hi] : ranges) {
    // The test also keeps lo - 1 from wrapping when the first range starts at 0.
    if (lo > next) out.emplace_back(next, lo - 1);
    next = hi + 1;
  }
  if (next <= kMaxScalar) out.emplace_back(next, kMaxScalar);
  return normalized(std::move(out));
}

// Case folding: ASCII and Latin-1 letters, and the few other characters that fold together with them.
CharRanges case_folded(const CharRanges& ranges) {
  struct Block {
    char32_t lo, hi;
    int32_t delta;
  };
  // The blocks leave out 0xD7 and 0xF7, which are not letters. 0xDF and 0xFF have partners outside
  // Latin-1, so the orbits handle them.
  static constexpr Block kBlocks[] = {
      {U'a', U'z', -32}, {U'A', U'Z', 32}, {0xE0, 0xF6, -32}, {0xF8, 0xFE, -32}, {0xC0, 0xD6, 32}, {0xD8, 0xDE, 32},
  };
  // Orbits of characters that fold together beyond the blocks above.
  static constexpr char32_t kOrbits[][3] = {
      {U'k', U'K', 0x212A}, {U's', U'S', 0x17F}, {0xE5, 0xC5, 0x212B}, {0xFF, 0x178, 0x178}, {0xDF, 0x1E9E, 0x1E9E},
  };
  // Only the given ranges are scanned, not the additions. One pass is enough, because each member
  // of an orbit brings in all the others.
  CharRanges out = ranges;
  for (auto [lo, hi] : ranges) {
    for (const Block& b : kBlocks) {
      // Only the part of the range inside the block is shifted: X-c adds A-C through the first
      // block and x-z through the second.
      char32_t l = std::max(lo, b.lo), h = std::min(hi, b.hi);
      if (l <= h) out.emplace_back(static_cast<char32_t>(l + b.delta), static_cast<char32_t>(h + b.delta));
    }
    // Two-member orbits repeat their last entry to fill the row; normalization removes the
    // duplicate.
    for (const auto& orbit : kOrbits) {
      for (char32_t c : orbit) {
        if (c >= lo && c <= hi) {
          for (char32_t other : orbit) out.emplace_back(other, other);
          break;
        }
      }
    }
  }
  return normalized(std::move(out));
}

// The class for 's' leaves out the vertical tab, unlike the POSIX class "space" below, which runs
// from tab to carriage return without a gap.
CharRanges ascii_class(char name) {
  switch (name) {
    case 'd': return {{U'0', U'9'}};
    case 's': return {{U'\t', U'\n'}, {U'\f', U'\r'}, {U' ', U' '}};
    case 'w': return {{U'0', U'9'}, {U'A', U'Z'}, {U'_', U'_'}, {U'a', U'z'}};
    default: return {};
  }
}

std::optional<CharRanges> posix_class(std::u32string_view name) {
  struct Named {
    std::u32string_view name;
    CharRanges ranges;
  };
  static const Named kNamed[] = {
      {U"alnum", {{U'0', U'9'}, {U'A', U'Z'}, {U'a', U'z'}}},
      {U"alpha", {{U'A', U'Z'}, {U'a', U'z'}}},
      {U"ascii", {{0, 0x7F}}},
      {U"blank", {{U'\t', U'\t'}, {U' ', U' '}}},
      {U"cntrl", {{0, 0x1F}, {0x7F, 0x7F}}},
      {U"digit", {{U'0', U'9'}}},
      {U"graph", {{U'!', U'~'}}},
      {U"lower", {{U'a', U'z'}}},
      {U"print", {{U' ', U'~'}}},
      {U"punct", {{U'!', U'/'}, {U':', U'@'}, {U'[', U'`'}, {U'{', U'~'}}},
      {U"space", {{U'\t', U'\r'}, {U' ', U' '}}},
      {U"upper", {{U'A', U'Z'}}},
      {U"word", {{U'0', U'9'}, {U'A', U'Z'}, {U'_', U'_'}, {U'a', U'z'}}},
      {U"xdigit", {{U'0', U'9'}, {U'A', U'F'}, {U'a', U'f'}}},
  };
  for (const auto& named : kNamed)
    if (named.name == name) return named.ranges;
  return std::nullopt;
}

bool is_ascii_punctuation(char32_t c) {
  return (c >= U'!' && c <= U'/') || (c >= U':' && c <= U'@') || (c >= U'[' && c <= U'`') || (c >= U'{' && c <= U'~');
}

bool is_name_char(char32_t c) {
  return (c >= U'0' && c <= U'9') || (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || c == U'_';
}

int hex_value(char32_t c) {
  if (c >= U'0' && c <= U'9') return static_cast<int>(c - U'0');
  if (c >= U'a' && c <= U'f') return static_cast<int>(c - U'a' + 10);
  if (c >= U'A' && c <= U'F') return static_cast<int>(c - U'A' + 10);
  return -1;
}

// Flags are copied on entry to a group, so a change made inside ends with that group.
struct Flags {
  bool case_insensitive = false;
  bool dot_matches_newline = false;
  bool swap_greed = false;
  bool unicode = true;
};

// What an escape stands for.
struct Escape {
  enum class Kind { Char, Class, Assertion } kind = Kind::Char;
  char32_t ch = 0;
  CharRanges ranges;
};

// A null node does not by itself mean failure, since a group that only sets flags returns one too.
// Callers therefore test error_ after each parsing call, and nothing may be parsed once it is set.
class Parser {
 public:
  explicit Parser(std::u32string pattern) : p_(std::move(pattern)) {}

  Result<std::unique_ptr<RegexNode>> run() {
    auto tree = parse_alternation(Flags{});
    // The top-level alternation stops early only at a closing parenthesis, so text left over here
    // means one without an opening partner.
    if (!error_ && pos_ < p_.size()) syntax_error("unopened group");
    if (error_) return fail(*error_, ErrorKind::InvalidInput);
    if (refusal_) return fail(std::string(*refusal_), ErrorKind::InvalidInput);
    return tree;
  }

 private:
  bool at_end() const { return pos_ >= p_.size(); }
  // The 0 returned at the end looks like a real NUL in the pattern. Where the difference matters,
  // use at_end() or peek_is(), which is false past the end.
  char32_t peek(size_t ahead = 0) const { return pos_ + ahead < p_.size() ? p_[pos_ + ahead] : 0; }
  bool peek_is(char32_t c, size_t ahead = 0) const { return pos_ + ahead < p_.size() && p_[pos_ + ahead] == c; }

  // Only the first error is kept. Its offset counts characters, not bytes, so in a pattern
  // starting with é the next character has offset 1.
  void syntax_error(std::string_view what) {
    if (!error_) error_ = "regex parse error: " + std::string(what) + " at offset " + std::to_string(pos_);
  }
  // Only a view is stored, so `text` must outlive the parser.
  void refuse(std::string_view text) {
    if (!refusal_) refusal_ = text;
  }

  static std::unique_ptr<RegexNode> node(RegexNode::Kind kind) {
    auto n = std::make_unique<RegexNode>();
    n->kind = kind;
    return n;
  }
  static std::unique_ptr<RegexNode> class_node(CharRanges ranges, const Flags& flags) {
    auto n = node(RegexNode::Kind::Class);
    n->ranges = flags.case_insensitive ? case_folded(ranges) : normalized(std::move(ranges));
    return n;
  }

  std::unique_ptr<RegexNode> parse_alternation(Flags flags) {
    // The depth bounds the recursion through groups, with the top level counting as 1. Error paths
    // need not count back down, because the parse ends there.
    if (++depth_ > kMaxRegexNesting) {
      syntax_error("nesting too deep");
      return nullptr;
    }
    std::vector<std::unique_ptr<RegexNode>> branches;
    for (;;) {
      // All branches share one set of flags, so in a(?i)b|c the c ignores case too.
      auto branch = parse_concat(flags);
      if (error_) return nullptr;
      branches.push_back(std::move(branch));
      if (!peek_is(U'|')) break;
      ++pos_;
    }
    --depth_;
    // A single branch is returned bare. An Alternate node thus has at least two children, which
    // the program builder relies on when it takes the first child and counts size() - 1 splits.
    if (branches.size() == 1) return std::move(branches.front());
    auto alt = node(RegexNode::Kind::Alternate);
    alt->children = std::move(branches);
    return alt;
  }

  std::unique_ptr<RegexNode> parse_concat(Flags& flags) {
    std::vector<std::unique_ptr<RegexNode>> items;
    while (!at_end() && peek() != U'|' && peek() != U')') {
      bool flags_only = false;
      auto atom = parse_atom(flags, flags_only);
      if (error_) return nullptr;
      // A flag group yields no item, so a repetition after it, as in (?i)*, has nothing to apply
      // to and is reported by the next parse_atom call.
      if (flags_only) continue;
      atom = parse_repetition(std::move(atom), flags);
      if (error_) return nullptr;
      items.push_back(std::move(atom));
    }
    // This covers (), the empty pattern and the missing side of a|.
    if (items.empty()) return node(RegexNode::Kind::Empty);
    if (items.size() == 1) return std::move(items.front());
    auto concat = node(RegexNode::Kind::Concat);
    concat->children = std::move(items);
    return concat;
  }

  // A counted repetition {n}, {n,} or {n,m} at the current position: its bounds and length, or none
  // when the text there is no such form (a brace is then a literal).
  std::optional<std::pair<uint32_t, uint32_t>> counted(size_t& length, bool& too_large) const {
    size_t i = pos_;
    if (i >= p_.size() || p_[i] != U'{') return std::nullopt;
    ++i;
    auto number = [&](uint64_t& value) {
      size_t start = i;
      value = 0;
      while (i < p_.size() && p_[i] >= U'0' && p_[i] <= U'9') {
        // The cap keeps a long run of digits from overflowing and still lies far above the largest
        // permitted count.
        value = std::min<uint64_t>(value * 10 + (p_[i] - U'0'), uint64_t{1} << 32);
        ++i;
      }
      return i > start;
    };
    uint64_t min = 0, max = 0;
    // The lower bound is required, so a{,3} is no repetition and its brace is read literally.
    if (!number(min)) return std::nullopt;
    max = min;
    if (i < p_.size() && p_[i] == U',') {
      ++i;
      if (!number(max)) max = RegexNode::kUnbounded;
    }
    if (i >= p_.size() || p_[i] != U'}') return std::nullopt;
    length = i + 1 - pos_;
    // An excessive count is still recognised as a repetition, which leaves parse_repetition to
    // report it instead of the brace turning into a literal.
    too_large = min > kMaxRepeatCount || (max != RegexNode::kUnbounded && max > kMaxRepeatCount);
    return std::pair{static_cast<uint32_t>(std::min<uint64_t>(min, UINT32_MAX)),
                     static_cast<uint32_t>(std::min<uint64_t>(max, UINT32_MAX))};
  }

  bool at_repetition() const {
    if (at_end()) return false;
    char32_t c = peek();
    if (c == U'*' || c == U'+' || c == U'?') return true;
    size_t length;
    bool too_large;
    return counted(length, too_large).has_value();
  }

  std::unique_ptr<RegexNode> parse_repetition(std::unique_ptr<RegexNode> atom, const Flags& flags) {
    if (!at_repetition()) return atom;
    uint32_t min = 0, max = RegexNode::kUnbounded;
    char32_t c = peek();
    if (c == U'*') {
      ++pos_;
    } else if (c == U'+') {
      min = 1;
      ++pos_;
    } else if (c == U'?') {
      max = 1;
      ++pos_;
    } else {
      size_t length = 0;
      bool too_large = false;
      auto bounds = counted(length, too_large);
      if (too_large) {
        syntax_error("repetition count above 1000");
        return nullptr;
      }
      std::tie(min, max) = *bounds;
      if (max < min) {
        syntax_error("invalid repetition range");
        return nullptr;
      }
      pos_ += length;
    }
    bool lazy = false;
    if (peek_is(U'?')) {
      lazy = true;
      ++pos_;
    }
    // Under the U flag the meanings swap: a* is then the lazy form and refused, while a*? is
    // accepted.
    if (lazy != flags.swap_greed) refuse(kLazyRepetitionRefusal);
    if (at_repetition()) {
      syntax_error("repetition of a repetition");
      return nullptr;
    }
    auto rep = node(RegexNode::Kind::Repeat);
    rep->min = min;
    rep->max = max;
    rep->children.push_back(std::move(atom));
    return rep;
  }

  std::unique_ptr<RegexNode> parse_atom(Flags& flags, bool& flags_only) {
    char32_t c = peek();
    switch (c) {
      case U'(':
        return parse_group(flags, flags_only);
      case U'[':
        return parse_class(flags);
      case U'.': {
        ++pos_;
        if (!flags.unicode) refuse(kByteLiteralRefusal);
        CharRanges all{{0, kMaxScalar}};
        if (!flags.dot_matches_newline) all = {{0, U'\n' - 1}, {U'\n' + 1, kMaxScalar}};
        // Default flags skip case folding, which would add nothing: the one character that may be
        // left out, the newline, has no case partner.
        return class_node(std::move(all), Flags{});
      }
      case U'^':
      case U'$':
        ++pos_;
        refuse(kEmptyMatchRefusal);
        // The empty node is a placeholder that lets parsing continue; run() reports the refusal
        // instead of returning the tree.
        return node(RegexNode::Kind::Empty);
      case U'\\': {
        Escape esc;
        if (!parse_escape(flags, false, esc)) return nullptr;
        if (esc.kind == Escape::Kind::Assertion) return node(RegexNode::Kind::Empty);
        if (esc.kind == Escape::Kind::Class) return class_node(std::move(esc.ranges), flags);
        // Escaped characters are folded like plain ones, so (?i)\x61 also matches A.
        return class_node({{esc.ch, esc.ch}}, flags);
      }
      case U'*':
      case U'+':
      case U'?':
        syntax_error("repetition operator missing expression");
        return nullptr;
      default:
        // Only a brace that forms a count ends up here: {2} with nothing before it is an error,
        // while {x is literal text. An unpaired ] or } is a literal as well.
        if (at_repetition()) {
          syntax_error("repetition operator missing expression");
          return nullptr;
        }
        ++pos_;
        return class_node({{c, c}}, flags);
    }
  }

  std::unique_ptr<RegexNode> parse_group(Flags& flags, bool& flags_only) {
    ++pos_;  // (
    Flags inner = flags;
    if (peek_is(U'?')) {
      ++pos_;
      // Skipping the P lets (?P<name>...) and (?<name>...) share one path.
      if (peek_is(U'P') && peek_is(U'<', 1)) ++pos_;
      // The lookbehind forms (?<= and (?<! are left to the flag loop, which rejects the < as
      // unsupported syntax.
      if (peek_is(U'<') && !peek_is(U'=', 1) && !peek_is(U'!', 1)) {
        ++pos_;
        size_t start = pos_;
        while (!at_end() && is_name_char(peek())) ++pos_;
        // The name is checked for its form and then dropped, as the tree has no notion of
        // captures.
        if (pos_ == start || !peek_is(U'>')) {
          syntax_error("invalid group name");
          return nullptr;
        }
        ++pos_;
      } else {
        bool negate = false, any = false;
        for (;;) {
          if (at_end()) {
            syntax_error("unclosed group");
            return nullptr;
          }
          char32_t f = peek();
          if (f == U')' || f == U':') break;
          // Flags after the minus are switched off: (?i-s:...) sets i and clears s.
          bool on = !negate;
          switch (f) {
            case U'-':
              if (negate) {
                syntax_error("repeated flag negation");
                return nullptr;
              }
              negate = true;
              break;
            case U'i': inner.case_insensitive = on; break;
            case U's': inner.dot_matches_newline = on; break;
            case U'U': inner.swap_greed = on; break;
            case U'u': inner.unicode = on; break;
            case U'm': break;  // multi-line: only the refused ^ and $ would see it
            default:
              syntax_error((f >= U'a' && f <= U'z') || (f >= U'A' && f <= U'Z') ? "unsupported flag"
                                                                                 : "unsupported group syntax");
              return nullptr;
          }
          any = true;
          ++pos_;
        }
        // `any` is also set by the minus, hence the second test, which catches (?-) and (?i-:.
        // Without flags only (?: is valid, not (?).
        if ((!any && peek_is(U')')) || p_[pos_ - 1] == U'-') {
          syntax_error("flags expected");
          return nullptr;
        }
        if (peek_is(U')')) {
          ++pos_;
          // The form without a colon changes the enclosing group's flags from here to that group's
          // end, while (?i:...) affects only its own content.
          flags = inner;
          flags_only = true;
          return nullptr;
        }
        ++pos_;  // :
      }
    }
    auto inner_tree = parse_alternation(inner);
    if (error_) return nullptr;
    if (!peek_is(U')')) {
      syntax_error("unclosed group");
      return nullptr;
    }
    ++pos_;
    // A group adds no node of its own; its tree becomes the atom that a following repetition
    // applies to.
    return inner_tree;
  }

  // Reads the escape at the current backslash into `out`; false on a syntax error.
  bool parse_escape(const Flags& flags, bool in_class, Escape& out) {
    ++pos_;  // backslash
    if (at_end()) {
      syntax_error("trailing backslash");
      return false;
    }
    char32_t c = peek();
    ++pos_;
    out = Escape{};
    switch (c) {
      case U'a': out.ch = 7; return true;
      case U'f': out.ch = 12; return true;
      case U't': out.ch = 9; return true;
      case U'n': out.ch = 10; return true;
      case U'r': out.ch = 13; return true;
      case U'v': out.ch = 11; return true;
      case U'x': return parse_hex(flags, out);
      case U'd':
      case U's':
      case U'w':
        out.kind = Escape::Kind::Class;
        out.ranges = ascii_class(static_cast<char>(c));
        return true;
      case U'D':
      case U'S':
      case U'W':
        out.kind = Escape::Kind::Class;
        // The complement needs sorted ranges, and subtracting 'A' and adding 'a' maps D, S and W
        // to the names ascii_class() knows.
        out.ranges = complement(normalized(ascii_class(static_cast<char>(c - U'A' + U'a'))));
        if (!flags.unicode) refuse(kByteLiteralRefusal);
        return true;
      case U'b':
      case U'B':
      case U'A':
      case U'z':
        // Assertions have no meaning inside brackets, so there they fall through to the invalid
        // escape error.
        if (in_class) break;
        out.kind = Escape::Kind::Assertion;
        refuse(c == U'b' || c == U'B' ? kWordBoundaryRefusal : kEmptyMatchRefusal);
        return true;
      case U'p':
      case U'P':
        --pos_;
        syntax_error("Unicode property classes are not supported");
        return false;
      default:
        if (c >= U'0' && c <= U'9') {
          --pos_;
          syntax_error("backreferences and octal escapes are not supported");
          return false;
        }
        if (is_ascii_punctuation(c)) {
          out.ch = c;
          return true;
        }
        break;
    }
    // Stepping back makes the reported offset point at the character after the backslash.
    --pos_;
    syntax_error("invalid escape");
    return false;
  }

  bool parse_hex(const Flags& flags, Escape& out) {
    uint32_t value = 0;
    if (peek_is(U'{')) {
      ++pos_;
      size_t digits = 0;
      // Eight hexadecimal digits fill the 32-bit value exactly. A ninth is left unread, so the
      // check for the closing brace fails.
      while (!at_end() && hex_value(peek()) >= 0 && digits < 8) {
        value = value << 4 | static_cast<uint32_t>(hex_value(peek()));
        ++pos_;
        ++digits;
      }
      if (digits == 0 || !peek_is(U'}')) {
        syntax_error("invalid hexadecimal escape");
        return false;
      }
      ++pos_;
    } else {
      // Without braces exactly two digits are read, and they name a character, not a byte: \xe9 is
      // U+00E9, which takes two bytes in a key.
      for (int k = 0; k < 2; ++k) {
        if (at_end() || hex_value(peek()) < 0) {
          syntax_error("invalid hexadecimal escape");
          return false;
        }
        value = value << 4 | static_cast<uint32_t>(hex_value(peek()));
        ++pos_;
      }
    }
    if (value > kMaxScalar || (value >= 0xD800 && value <= 0xDFFF)) {
      syntax_error("escape is not a Unicode scalar value");
      return false;
    }
    if (!flags.unicode && value >= 0x80) refuse(kByteLiteralRefusal);
    out.ch = value;
    return true;
  }

  std::unique_ptr<RegexNode> parse_class(const Flags& flags) {
    ++pos_;  // [
    bool negate = false;
    if (peek_is(U'^')) {
      negate = true;
      ++pos_;
    }
    CharRanges ranges;
    bool first = true;
    for (;; first = false) {
      if (at_end()) {
        syntax_error("unclosed class");
        return nullptr;
      }
      char32_t c = peek();
      // A bracket in first place is a literal, so []a] holds ] and a, and [] alone is unclosed.
      // This holds after ^ too.
      if (c == U']' && !first) {
        ++pos_;
        break;
      }
      if (c == U'[') {
        if (!peek_is(U':', 1)) {
          syntax_error("nested classes are not supported");
          return nullptr;
        }
        size_t close = p_.find(U":]", pos_ + 2);
        if (close == std::u32string::npos) {
          syntax_error("unclosed POSIX class");
          return nullptr;
        }
        // The view points into p_, which does not change during parsing.
        std::u32string_view name(p_.data() + pos_ + 2, close - pos_ - 2);
        bool negated = !name.empty() && name.front() == U'^';
        if (negated) name.remove_prefix(1);
        auto named = posix_class(name);
        if (!named) {
          syntax_error("unknown POSIX class");
          return nullptr;
        }
        if (negated) {
          *named = complement(normalized(*named));
          if (!flags.unicode) refuse(kByteLiteralRefusal);
        }
        ranges.insert(ranges.end(), named->begin(), named->end());
        pos_ = close + 2;
        continue;
      }
      // Only a doubled & is rejected; a single one is an ordinary member.
      if (c == U'&' && peek_is(U'&', 1)) {
        syntax_error("class set operations are not supported");
        return nullptr;
      }
      char32_t lo;
      if (c == U'\\') {
        Escape esc;
        if (!parse_escape(flags, true, esc)) return nullptr;
        if (esc.kind == Escape::Kind::Class) {
          // A class escape cannot start a range, so [\d-z] fails, but in [\d-] the minus is a
          // literal.
          if (peek_is(U'-') && !peek_is(U']', 1) && pos_ + 1 < p_.size()) {
            syntax_error("invalid class range");
            return nullptr;
          }
          ranges.insert(ranges.end(), esc.ranges.begin(), esc.ranges.end());
          continue;
        }
        lo = esc.ch;
      } else {
        lo = c;
        ++pos_;
      }
      char32_t hi = lo;
      // The minus forms a range only between two members: [a-] and [-a] both contain it literally.
      if (peek_is(U'-') && pos_ + 1 < p_.size() && !peek_is(U']', 1)) {
        ++pos_;
        if (peek_is(U'\\')) {
          Escape esc;
          if (!parse_escape(flags, true, esc)) return nullptr;
          if (esc.kind != Escape::Kind::Char) {
            syntax_error("invalid class range");
            return nullptr;
          }
          hi = esc.ch;
        } else if (peek_is(U'[')) {
          syntax_error("invalid class range");
          return nullptr;
        } else {
          hi = peek();
          ++pos_;
        }
        if (hi < lo) {
          syntax_error("invalid class range");
          return nullptr;
        }
      }
      ranges.emplace_back(lo, hi);
    }
    // Folding must come before negation. For (?i)[^a] the set first grows to a and A, and then
    // both are excluded; the other way round, folding would bring a back in through A.
    CharRanges set = flags.case_insensitive ? case_folded(ranges) : normalized(std::move(ranges));
    if (negate) {
      // The result may be empty, as for [^\x00-\x{10FFFF}]. The node then has no ranges and
      // compiles to a Fail instruction.
      set = complement(set);
      if (!flags.unicode) refuse(kByteLiteralRefusal);
    }
    auto n = node(RegexNode::Kind::Class);
    n->ranges = std::move(set);
    return n;
  }

  std::u32string p_;
  size_t pos_ = 0;
  int depth_ = 0;
  std::optional<std::string> error_;
  std::optional<std::string_view> refusal_;
};

}  // namespace

// Decoding comes first, so the parser works on whole characters and malformed input is reported
// without an offset.
Result<std::unique_ptr<RegexNode>> parse_regex(std::string_view pattern) {
  std::u32string chars;
  if (!decode_utf8(pattern, chars)) return fail("regex parse error: pattern is not valid UTF-8", ErrorKind::InvalidInput);
  return Parser(std::move(chars)).run();
}

}  // namespace plat::automata
