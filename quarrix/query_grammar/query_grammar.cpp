// A backtracking recursive-descent reader of the query language. Every reader takes a position and
// either succeeds with a value and the position after it, or fails without consuming anything; the
// caller then tries its next alternative at the same position.

#include "quarrix/query_grammar/query_grammar.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quarrix::grammar {
namespace {

// The operator written in front of an operand; None when only whitespace separates it from the one
// before.
enum class BinaryOperator { None, And, Or };

// One item of a query before precedence is applied. `operand` fills the sign and the tree and
// leaves `op` at None; `query` sets `op` afterwards, since the operator is read before the operand
// itself.
struct Operand {
  BinaryOperator op = BinaryOperator::None;
  std::optional<Occurrence> occurrence;
  UserInputAst ast;
};

template <typename T>
struct Parsed {
  T value;
  std::size_t end;
};

template <typename T>
using Attempt = std::optional<Parsed<T>>;

bool is_separator_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool is_word_ending_ws(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Characters that end an unquoted word unless a backslash precedes them. Field names stop at them
// too, and `exists` accepts them right after its star.
bool is_word_special(char32_t c) {
  switch (c) {
    case '"': case '\'': case '(': case ')': case ':': case '[': case ']': case '\\': case '^': case '`':
    case '{': case '}':
      return true;
    default:
      return false;
  }
}

// In a field name a backslash disappears only before one of these; before anything else it is kept
// as part of the name, so `a\xb:c` names the field `a\xb`.
bool is_escapable_in_field_name(char32_t c) {
  switch (c) {
    case '+': case '^': case '`': case ':': case '{': case '}': case '"': case '\'': case '[': case ']':
    case '(': case ')': case '!': case '\\': case '*': case ' ':
      return true;
    default:
      return false;
  }
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A decoded character and the number of bytes it takes, so that scanning can step by whole
// characters.
struct Char {
  char32_t cp;
  std::size_t len;
};

// The readers share the text, the nesting depth and a sticky too-deep flag. Ordinary failure is an
// empty result and leads to the next alternative; once the flag is set, the alternatives are
// abandoned and the failure travels up to `parse_user_input`.
class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  bool too_deep() const { return too_deep_; }

  // The whole query: whitespace, operands joined by whitespace and operators, whitespace.
  Attempt<UserInputAst> query(std::size_t p) {
    p = skip_ws(p);
    auto first = operand(p);
    if (!first) return std::nullopt;
    const std::size_t after_first = first->end;

    std::vector<Operand> more;
    std::size_t q = after_first;
    // Without whitespace after the first operand the query ends there: "*(" gives the star and
    // leaves "(" as the rest.
    if (q < s_.size() && is_separator_ws(s_[q])) {
      q = skip_ws(q);
      for (;;) {
        std::size_t r = q;
        BinaryOperator op = BinaryOperator::None;
        // The operator needs a plain space behind it. In "a AND\tb" no operator is seen,
        // `plain_word` refuses AND as a term, and the rest starts at AND.
        if (s_.substr(r).starts_with("AND ")) {
          op = BinaryOperator::And;
          r += 4;
        } else if (s_.substr(r).starts_with("OR ")) {
          op = BinaryOperator::Or;
          r += 3;
        }
        r = skip_ws(r);
        auto next = operand(r);
        if (too_deep_) return std::nullopt;
        // `q` still points before the operator, so a dangling "AND " is not consumed and shows up
        // in the rest.
        if (!next) break;
        next->value.op = op;
        more.push_back(std::move(next->value));
        q = skip_ws(next->end);
      }
    }

    if (!more.empty()) {
      // The first operand goes back to the front because `aggregate` works on the operands in
      // written order.
      more.insert(more.begin(), std::move(first->value));
      // The first operand never carries an operator here, so the aggregation cannot refuse the list.
      if (auto aggregated = aggregate(more)) return Parsed<UserInputAst>{std::move(*aggregated), q};
      first->value = std::move(more.front());
    }

    // A single operand: a leading minus keeps its meaning, a leading plus is dropped.
    UserInputAst single = std::move(first->value.ast);
    if (first->value.occurrence == Occurrence::MustNot) {
      std::vector<UserInputClause> clauses;
      clauses.emplace_back(Occurrence::MustNot, std::move(single));
      single = UserInputAst::clause(std::move(clauses));
    }
    return Parsed<UserInputAst>{std::move(single), skip_ws(after_first)};
  }

 private:
  // Decodes the UTF-8 character at `p` without consuming it. Empty only at the end of the text; a
  // broken or cut-off sequence yields U+FFFD with length 1, so a caller that steps by `len` makes
  // progress and stays within the text.
  std::optional<Char> peek(std::size_t p) const {
    if (p >= s_.size()) return std::nullopt;
    const auto b0 = static_cast<unsigned char>(s_[p]);
    if (b0 < 0x80) return Char{b0, 1};
    std::size_t len = 0;
    char32_t cp = 0;
    if ((b0 & 0xE0) == 0xC0) {
      len = 2;
      cp = b0 & 0x1F;
    } else if ((b0 & 0xF0) == 0xE0) {
      len = 3;
      cp = b0 & 0x0F;
    } else if ((b0 & 0xF8) == 0xF0) {
      len = 4;
      cp = b0 & 0x07;
    } else {
      return Char{0xFFFD, 1};  // a stray byte counts as one character of its own
    }
    if (p + len > s_.size()) return Char{0xFFFD, 1};
    for (std::size_t i = 1; i < len; ++i) {
      const auto b = static_cast<unsigned char>(s_[p + i]);
      if ((b & 0xC0) != 0x80) return Char{0xFFFD, 1};
      // Each continuation byte adds six bits: C3 A9 starts as 3, and 3 << 6 | 0x29 gives 0xE9.
      cp = (cp << 6) | (b & 0x3F);
    }
    return Char{cp, len};
  }

  // False past the end, so callers can test the character after a position without a bounds check
  // of their own.
  bool at(std::size_t p, char c) const { return p < s_.size() && s_[p] == c; }

  std::size_t skip_ws(std::size_t p) const {
    while (p < s_.size() && is_separator_ws(s_[p])) ++p;
    return p;
  }

  // At least one separator whitespace, then any more; nothing when there is none.
  std::optional<std::size_t> ws1(std::size_t p) const {
    if (p >= s_.size() || !is_separator_ws(s_[p])) return std::nullopt;
    return skip_ws(p);
  }

  // Occurrence sign, leaf or group, boost.
  Attempt<Operand> operand(std::size_t p) {
    // The sign is taken before anything else, so "-5" at this level is a negated 5, while in
    // "count:-5" the minus is reached by `term` and belongs to the number. Nothing may stand
    // between sign and operand: "- x" fails.
    std::optional<Occurrence> occurrence;
    if (at(p, '-')) {
      occurrence = Occurrence::MustNot;
      ++p;
    } else if (at(p, '+')) {
      occurrence = Occurrence::Must;
      ++p;
    }
    auto tree = leaf_or_group(p);
    if (!tree) return std::nullopt;
    p = tree->end;
    UserInputAst ast = std::move(tree->value);
    // A caret without a digit behind it is not consumed: "x^a" reads x and leaves "^a". The same
    // holds for a dot without a following digit.
    if (at(p, '^') && p + 1 < s_.size() && is_digit(s_[p + 1])) {
      std::size_t q = p + 1;
      while (q < s_.size() && is_digit(s_[q])) ++q;
      if (at(q, '.') && q + 1 < s_.size() && is_digit(s_[q + 1])) {
        q += 1;
        while (q < s_.size() && is_digit(s_[q])) ++q;
      }
      double factor = 0;
      // The range passed holds only digits and at most one dot, so an exponent is not read:
      // "x^2e3" has factor 2 and leaves "e3".
      const auto r = std::from_chars(s_.data() + p + 1, s_.data() + q, factor);
      if (r.ec == std::errc::result_out_of_range) {
        // No sign and no exponent: a value below 1 underflowed to 0, any other overflowed.
        const std::string_view digits = s_.substr(p + 1, q - p - 1);
        const std::string_view whole = digits.substr(0, digits.find('.'));
        factor = whole.find_first_not_of('0') == std::string_view::npos ? 0.0
                                                                          : std::numeric_limits<double>::infinity();
      }
      // A factor of 1 adds no node, so "x^1.0" and "x" give equal trees. A factor of 0 is kept.
      if (std::abs(factor - 1.0) > std::numeric_limits<double>::epsilon()) {
        ast = UserInputAst::boost(std::move(ast), factor);
      }
      p = q;
    }
    return Parsed<Operand>{Operand{BinaryOperator::None, occurrence, std::move(ast)}, p};
  }

  // Counts one level for the lifetime of a `leaf_or_group` call and gives it back on every return
  // path. It holds a reference to the reader's counter, not a copy.
  struct DepthGuard {
    explicit DepthGuard(std::size_t& d) : depth(d) { ++depth; }
    ~DepthGuard() { --depth; }
    std::size_t& depth;
  };

  Attempt<UserInputAst> leaf_or_group(std::size_t p) {
    if (too_deep_) return std::nullopt;
    DepthGuard guard(depth_);
    // The innermost leaf counts as a level too: with a limit of 100, 99 parentheses around a word
    // pass and 100 fail.
    if (depth_ > kMaxNestingDepth) {
      too_deep_ = true;
      return std::nullopt;
    }

    // ( query )
    if (at(p, '(')) {
      if (auto inner = query(p + 1); inner && at(inner->end, ')')) {
        return Parsed<UserInputAst>{std::move(inner->value), inner->end + 1};
      }
      // Stopping here keeps a too deep text from being retried through the other alternatives at
      // every level on the way out.
      if (too_deep_) return std::nullopt;
    }
    // The lone star.
    if (at(p, '*') && (p + 1 == s_.size() || is_separator_ws(s_[p + 1]) || s_[p + 1] == ')')) {
      return Parsed<UserInputAst>{UserInputAst::leaf(AllLeaf{}), p + 1};
    }
    // NOT, whitespace, leaf or group.
    if (s_.substr(p).starts_with("NOT")) {
      // Whitespace after NOT is required, so "NOTE" is left to be read as a word and "NOT(a)"
      // fails. The recursion skips `operand`, so in "NOT a^2" the boost is applied to the whole
      // negation, not to a.
      if (auto q = ws1(p + 3)) {
        if (auto inner = leaf_or_group(*q)) {
          std::vector<UserInputClause> clauses;
          clauses.emplace_back(Occurrence::MustNot, std::move(inner->value));
          return Parsed<UserInputAst>{UserInputAst::clause(std::move(clauses)), inner->end};
        }
        if (too_deep_) return std::nullopt;
      }
    }
    // Tried before the field group because it also reads a leading field name. For "title:(a)" it
    // finds no leaf behind the colon and fails, and the group below starts again from the name.
    if (auto l = leaf(p)) return Parsed<UserInputAst>{UserInputAst::leaf(std::move(l->value)), l->end};
    // field: ( query ) -- the field applies to the leaves inside that name none.
    if (auto name = field_name(p)) {
      const std::size_t q = skip_ws(name->end);
      if (at(q, '(')) {
        if (auto inner = query(q + 1); inner && at(inner->end, ')')) {
          // Applied once the inside is complete, so names given further in win: "f:(a g:b)"
          // becomes f:a and g:b.
          apply_field(inner->value, name->value);
          return Parsed<UserInputAst>{std::move(inner->value), inner->end + 1};
        }
      }
    }
    return std::nullopt;
  }

  // Walks down through clauses and boosts to the leaves and changes them in place. A bare star
  // turns into an existence test on the field, so "title:(* x)" means exists(title) and title:x.
  static void apply_field(UserInputAst& ast, const std::string& field) {
    if (auto* c = ast.as_clause()) {
      for (auto& clause : c->clauses) apply_field(*clause.ast, field);
      return;
    }
    if (auto* b = std::get_if<UserInputAst::Boost>(&ast.node)) {
      apply_field(*b->ast, field);
      return;
    }
    auto& leaf = std::get<UserInputAst::Leaf>(ast.node).leaf;
    if (std::holds_alternative<AllLeaf>(leaf)) {
      leaf = ExistsLeaf{field};
      return;
    }
    // An ExistsLeaf already has its field and passes through unchanged.
    std::visit(
        [&](auto& l) {
          using T = std::decay_t<decltype(l)>;
          if constexpr (std::is_same_v<T, LiteralLeaf> || std::is_same_v<T, RangeLeaf> ||
                        std::is_same_v<T, SetLeaf> || std::is_same_v<T, RegexLeaf>) {
            if (!l.field_name) l.field_name = field;
          }
        },
        leaf);
  }

  // A field name, whitespace, a colon, whitespace. The name is only copied out once the colon is
  // found, since most words tried here are not field names.
  Attempt<std::string> field_name(std::size_t p) const {
    const std::size_t end = field_name_end(p);
    if (end == p) return std::nullopt;
    const std::size_t colon = skip_ws(end);
    if (!at(colon, ':')) return std::nullopt;
    return Parsed<std::string>{collect_field_name(p, end), skip_ws(colon + 1)};
  }

  // Space is the only whitespace that ends a name, so tabs and line breaks can be part of one. A
  // minus is allowed here, as in "a-b:c", but `field_name_end` refuses it as the first character,
  // where it would be a sign.
  static bool excluded_after_first(char32_t cp) {
    return cp == ' ' || is_word_special(cp) || cp == '!' || cp == '*' || cp == '+';
  }

  // The end of the field name's characters at `p`; `p` itself when there is none.
  std::size_t field_name_end(std::size_t p) const {
    auto c = peek(p);
    if (!c) return p;
    // A name may open with a backslash only when it escapes something: `\xa:c` has no field name,
    // although the same pair further into a name is kept literally.
    if (c->cp == '\\') {
      auto next = peek(p + 1);
      if (!next || !is_escapable_in_field_name(next->cp)) return p;
      return later_name_end(p + 1 + next->len);
    }
    if (excluded_after_first(c->cp) || c->cp == '-') return p;
    return later_name_end(p + c->len);
  }

  // Where the later characters of a field name from `p` end. A name may hold tabs and line breaks, so
  // an attempt can run far past the operand it starts at; the ends are worked out once for the whole
  // text, right to left, and attempts at many operands stay linear.
  std::size_t later_name_end(std::size_t p) const {
    // Empty means not built yet: the built table has n + 1 entries, so it holds at least one. The
    // last entry stands for the end of the text.
    if (name_ends_.empty()) {
      const std::size_t n = s_.size();
      name_ends_.assign(n + 1, static_cast<std::uint32_t>(n));
      // Going right to left, the entry each position refers to is already final. For "ab:c" the
      // colon at 2 gets 2, then b and a copy it, so a name starting at 0 ends at 2.
      for (std::size_t q = n; q-- > 0;) {
        const Char c = *peek(q);
        if (c.cp == '\\') {
          auto next = peek(q + 1);
          // An escaping backslash jumps over the pair, which lets `\:` stay inside a name; any
          // other backslash is skipped alone and the next character is judged by its own entry.
          name_ends_[q] = name_ends_[q + 1 + (next && is_escapable_in_field_name(next->cp) ? next->len : 0)];
        } else if (excluded_after_first(c.cp)) {
          name_ends_[q] = static_cast<std::uint32_t>(q);
        } else {
          name_ends_[q] = name_ends_[q + c.len];
        }
      }
    }
    return name_ends_[p];
  }

  // The name between `p` and `end` with its escapes resolved; a backslash before anything that is
  // not escapable stays.
  std::string collect_field_name(std::size_t p, std::size_t end) const {
    std::string name;
    name.reserve(end - p);
    while (p < end) {
      if (s_[p] == '\\') {
        auto next = peek(p + 1);
        if (next && is_escapable_in_field_name(next->cp)) {
          name.append(s_.substr(p + 1, next->len));
          p += 1 + next->len;
          continue;
        }
      }
      // Copying byte by byte is enough, since no byte of a multi-byte UTF-8 character equals a
      // backslash.
      name.push_back(s_[p]);
      ++p;
    }
    return name;
  }

  Attempt<UserInputLeaf> leaf(std::size_t p) const {
    // Once a field name is read, every form below must fit behind it; there is no second try
    // without the field, so "a:" fails. The order matters: `literal` comes last because
    // `plain_word` would also accept ">=18" or "/ab/" as words.
    std::optional<std::string> field;
    if (auto name = field_name(p)) {
      field = std::move(name->value);
      p = name->end;
    }
    if (auto r = comparison_range(p, field)) return r;
    if (auto r = bracket_range(p, field)) return r;
    if (auto r = set(p, field)) return r;
    if (field) {
      if (auto r = exists(p, *field)) return r;
    }
    if (auto r = regex(p, field)) return r;
    return literal(p, field);
  }

  Attempt<UserInputLeaf> comparison_range(std::size_t p, const std::optional<std::string>& field) const {
    // The two-character operators come first; otherwise ">=18" would match ">" and take "=18" as
    // its bound.
    static constexpr std::pair<std::string_view, int> kOps[] = {{">=", 0}, {"<=", 1}, {">", 2}, {"<", 3}};
    for (const auto& [text, kind] : kOps) {
      if (!s_.substr(p).starts_with(text)) continue;
      auto word = bound_word(skip_ws(p + text.size()));
      if (!word) return std::nullopt;
      // The side that is not named stays unbounded. A star is ordinary bound text here, unlike
      // between brackets.
      RangeLeaf range{field, UserInputBound::unbounded(), UserInputBound::unbounded()};
      switch (kind) {
        case 0: range.lower = UserInputBound::included(std::move(word->value)); break;
        case 1: range.upper = UserInputBound::included(std::move(word->value)); break;
        case 2: range.lower = UserInputBound::excluded(std::move(word->value)); break;
        default: range.upper = UserInputBound::excluded(std::move(word->value)); break;
      }
      return Parsed<UserInputLeaf>{std::move(range), word->end};
    }
    return std::nullopt;
  }

  Attempt<UserInputLeaf> bracket_range(std::size_t p, const std::optional<std::string>& field) const {
    // Each end chooses its own bracket, so "[a TO b}" includes a and excludes b.
    if (!at(p, '[') && !at(p, '{')) return std::nullopt;
    const bool lower_included = s_[p] == '[';
    auto lower = bound_word(skip_ws(p + 1));
    if (!lower) return std::nullopt;
    auto q = ws1(lower->end);
    // TO needs whitespace on both sides: `bound_word` would otherwise run on into it, and "[aTO
    // b]" takes "aTO" as the lower bound and then fails.
    if (!q || !s_.substr(*q).starts_with("TO")) return std::nullopt;
    q = ws1(*q + 2);
    if (!q) return std::nullopt;
    auto upper = bound_word(*q);
    if (!upper) return std::nullopt;
    const std::size_t close = skip_ws(upper->end);
    if (!at(close, ']') && !at(close, '}')) return std::nullopt;
    const bool upper_included = s_[close] == ']';
    auto bound = [](std::string text, bool included) {
      // A star opens that end whichever bracket was written, so "[* TO 5]" has no lower bound.
      if (text == "*") return UserInputBound::unbounded();
      return included ? UserInputBound::included(std::move(text)) : UserInputBound::excluded(std::move(text));
    };
    RangeLeaf range{field, bound(std::move(lower->value), lower_included),
                    bound(std::move(upper->value), upper_included)};
    return Parsed<UserInputLeaf>{std::move(range), close + 1};
  }

  Attempt<UserInputLeaf> set(std::size_t p, const std::optional<std::string>& field) const {
    if (!s_.substr(p).starts_with("IN")) return std::nullopt;
    auto q = ws1(p + 2);
    if (!q || !at(*q, '[')) return std::nullopt;
    std::size_t r = skip_ws(*q + 1);
    std::vector<std::string> elements;
    // A set may be empty, as in "IN []". Elements must be separated by whitespace, and only their
    // text is kept, not whether they were quoted.
    if (auto first = term(r)) {
      elements.push_back(std::move(first->value.text));
      r = first->end;
      for (;;) {
        auto sep = ws1(r);
        if (!sep) break;
        auto next = term(*sep);
        if (!next) break;
        elements.push_back(std::move(next->value.text));
        r = next->end;
      }
    }
    r = skip_ws(r);
    if (!at(r, ']')) return std::nullopt;
    return Parsed<UserInputLeaf>{SetLeaf{field, std::move(elements)}, r + 1};
  }

  Attempt<UserInputLeaf> exists(std::size_t p, const std::string& field) const {
    if (!at(p, '*')) return std::nullopt;
    // The star has to be the entire value; in "title:*x" this fails and `literal` reads "*x" as a
    // word.
    auto next = peek(p + 1);
    if (next && !is_word_ending_ws(next->cp) && !is_word_special(next->cp)) return std::nullopt;
    return Parsed<UserInputLeaf>{ExistsLeaf{field}, p + 1};
  }

  Attempt<UserInputLeaf> regex(std::size_t p, const std::optional<std::string>& field) const {
    if (!at(p, '/')) return std::nullopt;
    std::string pattern;
    std::size_t q = p + 1;
    while (q < s_.size() && s_[q] != '/') {
      // Only an escaped slash loses its backslash. Other escapes stay in the pattern as written.
      if (s_[q] == '\\' && at(q + 1, '/')) {
        pattern.push_back('/');
        q += 2;
      } else {
        pattern.push_back(s_[q]);
        q += 1;
      }
    }
    if (pattern.empty() || !at(q, '/')) return std::nullopt;
    ++q;
    // The closing slash must also end the operand; "/ab/c" is refused here and becomes a plain
    // word.
    if (q < s_.size() && !is_separator_ws(s_[q]) && s_[q] != ')') return std::nullopt;
    return Parsed<UserInputLeaf>{RegexLeaf{field, std::move(pattern)}, q};
  }

  Attempt<UserInputLeaf> literal(std::size_t p, const std::optional<std::string>& field) const {
    auto t = term(p);
    if (!t) return std::nullopt;
    LiteralLeaf lit{field, std::move(t->value.text), t->value.quote, 0, false};
    std::size_t q = t->end;
    // These markers take effect after quoted text or a negative number. A plain word has already
    // swallowed them: "wolf*" and "wolf~2" are words, while "\"big wolf\"~2" has slop 2.
    if (at(q, '*')) {
      lit.prefix = true;
      ++q;
    } else if (at(q, '~') && q + 1 < s_.size() && is_digit(s_[q + 1])) {
      ++q;
      std::uint32_t slop = 0;
      while (q < s_.size() && is_digit(s_[q])) {
        const std::uint32_t digit = static_cast<std::uint32_t>(s_[q] - '0');
        // Stops before a digit that would overflow 32 bits and leaves it unread. For eleven nines,
        // nine are taken, as 999999999 exceeds 429496728, and two remain in the text.
        if (slop > (std::numeric_limits<std::uint32_t>::max() - digit) / 10) break;
        slop = slop * 10 + digit;
        ++q;
      }
      lit.slop = slop;
    }
    return Parsed<UserInputLeaf>{std::move(lit), q};
  }

  struct TermText {
    std::string text;
    QuoteStyle quote = QuoteStyle::None;
  };

  // -digits[.digits], the sign included.
  std::optional<std::size_t> negative_number_end(std::size_t p) const {
    // Tried before the word readers, because `plain_word` refuses an unescaped leading minus. A
    // dot counts only with a digit behind it.
    if (!at(p, '-') || p + 1 >= s_.size() || !is_digit(s_[p + 1])) return std::nullopt;
    std::size_t q = p + 1;
    while (q < s_.size() && is_digit(s_[q])) ++q;
    if (at(q, '.') && q + 1 < s_.size() && is_digit(s_[q + 1])) {
      ++q;
      while (q < s_.size() && is_digit(s_[q])) ++q;
    }
    return q;
  }

  Attempt<TermText> term(std::size_t p) const {
    if (auto end = negative_number_end(p)) {
      return Parsed<TermText>{TermText{std::string(s_.substr(p, *end - p)), QuoteStyle::None}, *end};
    }
    if (at(p, '\'') || at(p, '"')) {
      const char quote = s_[p];
      std::string text;
      std::size_t q = p + 1;
      while (q < s_.size() && s_[q] != quote) {
        // Inside quotes a backslash makes the next character literal, whichever it is, and is
        // itself dropped. The other kind of quote needs no escape.
        if (s_[q] == '\\') {
          auto next = peek(q + 1);
          if (!next) return std::nullopt;
          text.append(s_.substr(q + 1, next->len));
          q += 1 + next->len;
        } else {
          text.push_back(s_[q]);
          ++q;
        }
      }
      // A quote that is not closed makes the term fail instead of reaching to the end of the text.
      if (q >= s_.size()) return std::nullopt;
      return Parsed<TermText>{TermText{std::move(text), quote == '"' ? QuoteStyle::Double : QuoteStyle::Single},
                              q + 1};
    }
    return plain_word(p);
  }

  Attempt<TermText> plain_word(std::size_t p) const {
    std::string text;
    std::size_t q = p;
    for (bool first = true;; first = false) {
      auto c = peek(q);
      if (!c) break;
      if (c->cp == '\\') {
        auto next = peek(q + 1);
        if (!next) break;
        // The backslash vanishes only where it was needed, before whitespace, a minus or a special
        // character: `a\(b` gives "a(b", while `a\xb` keeps it.
        if (!(is_word_ending_ws(next->cp) || next->cp == '-' || is_word_special(next->cp))) text.push_back('\\');
        text.append(s_.substr(q + 1, next->len));
        q += 1 + next->len;
        continue;
      }
      if (is_word_ending_ws(c->cp) || is_word_special(c->cp) || (first && c->cp == '-')) break;
      text.append(s_.substr(q, c->len));
      q += c->len;
    }
    if (q == p) return std::nullopt;
    const std::string_view raw = s_.substr(p, q - p);
    // Only these exact words are refused, so "and" and "NOTE" remain terms, and a quoted "AND"
    // does not pass through here. Without this the operators themselves would be read as operands.
    if (raw == "AND" || raw == "OR" || raw == "NOT" || raw == "IN") return std::nullopt;
    return Parsed<TermText>{TermText{std::move(text), QuoteStyle::None}, q};
  }

  // A range bound: a negative number, or a run of characters up to whitespace or a bracket.
  Attempt<std::string> bound_word(std::size_t p) const {
    if (auto end = negative_number_end(p)) return Parsed<std::string>{std::string(s_.substr(p, *end - p)), *end};
    std::size_t q = p;
    for (bool first = true;; first = false) {
      auto c = peek(q);
      if (!c) break;
      // Colons and backslashes are ordinary here and nothing is unescaped, so a time such as
      // 03:04:05 is one bound. Stopping at brackets lets "5]" end without whitespace.
      const bool stop = is_word_ending_ws(c->cp) || c->cp == '"' || c->cp == '(' || c->cp == ')' || c->cp == '[' ||
                        c->cp == ']' || c->cp == '{' || c->cp == '}' || (first && c->cp == '`');
      if (stop) break;
      q += c->len;
    }
    if (q == p) return std::nullopt;
    return Parsed<std::string>{std::string(s_.substr(p, q - p)), q};
  }

  // Operator precedence: AND binds tighter than OR; each AND chain is one group, groups are joined as
  // Should clauses. Nothing when the first operand carries an operator.
  // The operands are only consumed when the aggregation succeeds.
  static std::optional<UserInputAst> aggregate(std::vector<Operand>& operands) {
    if (operands.empty() || operands.front().op != BinaryOperator::None) return std::nullopt;
    using Group = std::vector<UserInputClause>;
    std::vector<Group> groups;

    // Opens a group with one operand; its own sign wins over the default. With the exception, a
    // negated operand is wrapped in its own Should clause, so "a OR -b" gives (?a ?(-b)) and the
    // minus does not act on the other alternatives.
    auto new_group_entry = [&](Operand& o, Occurrence default_occ, bool must_not_exception) {
      Group g;
      if (must_not_exception && o.occurrence == Occurrence::MustNot) {
        std::vector<UserInputClause> inner;
        inner.emplace_back(Occurrence::MustNot, std::move(o.ast));
        g.emplace_back(Occurrence::Should, UserInputAst::clause(std::move(inner)));
      } else {
        g.emplace_back(o.occurrence.value_or(default_occ), std::move(o.ast));
      }
      groups.push_back(std::move(g));
    };

    for (std::size_t i = 0; i < operands.size(); ++i) {
      Operand& o = operands[i];
      const bool last = i + 1 == operands.size();
      // What an operand becomes also depends on the operator after it. In "a OR b AND c", a opens
      // a Should group, b sees AND ahead and opens a Must group, and c joins it: (?a ?(+b +c)).
      const BinaryOperator next = last ? BinaryOperator::None : operands[i + 1].op;
      switch (o.op) {
        case BinaryOperator::None:
          if (last || next == BinaryOperator::None) {
            Group g;
            // With no operator on either side the occurrence stays unset unless a sign was
            // written, so "a b" keeps two unmarked clauses.
            g.emplace_back(o.occurrence, std::move(o.ast));
            groups.push_back(std::move(g));
          } else if (next == BinaryOperator::And) {
            new_group_entry(o, Occurrence::Must, false);
          } else {
            new_group_entry(o, Occurrence::Should, true);
          }
          break;
        case BinaryOperator::And:
          if (groups.empty()) groups.emplace_back();
          groups.back().emplace_back(o.occurrence.value_or(Occurrence::Must), std::move(o.ast));
          break;
        case BinaryOperator::Or:
          if (!last && next == BinaryOperator::And) {
            new_group_entry(o, Occurrence::Must, false);
          } else {
            new_group_entry(o, Occurrence::Should, true);
          }
          break;
      }
    }

    if (groups.size() == 1) {
      Group& g = groups.front();
      if (g.size() == 1 && g.front().occurrence != Occurrence::MustNot) return std::move(*g.front().ast);
      return UserInputAst::clause(std::move(g));
    }
    std::vector<UserInputClause> out;
    out.reserve(groups.size());
    for (auto& g : groups) {
      // A lone operand keeps its occurrence and gets no extra level; a longer AND chain becomes
      // one Should clause around its list.
      if (g.size() == 1) {
        out.push_back(std::move(g.front()));
      } else {
        out.emplace_back(Occurrence::Should, UserInputAst::clause(std::move(g)));
      }
    }
    return UserInputAst::clause(std::move(out));
  }

  // A view of the caller's text, which must outlive the reader.
  std::string_view s_;
  std::size_t depth_ = 0;
  // Never reset, so a reader serves one query.
  bool too_deep_ = false;
  // Per byte position: where a field name's later characters from there end (built on first use).
  mutable std::vector<std::uint32_t> name_ends_;
};

}  // namespace

tl::expected<GrammarOutcome, GrammarFailure> parse_user_input(std::string_view text) {
  // Positions are kept in 32 bits; no query is anywhere near 4 GiB.
  if (text.size() >= std::numeric_limits<std::uint32_t>::max()) return tl::unexpected(GrammarFailure::Soft);
  Reader reader(text);
  auto parsed = reader.query(0);
  // Checked before the missing tree, because too deep nesting also leaves no tree and would
  // otherwise be reported as a soft failure.
  if (reader.too_deep()) return tl::unexpected(GrammarFailure::Hard);
  if (!parsed) return tl::unexpected(GrammarFailure::Soft);
  // Unread text is not a failure here: "a)" succeeds with the tree a and the rest ")". The rest
  // points into `text` and is valid only as long as that is.
  return GrammarOutcome{std::move(parsed->value), text.substr(parsed->end)};
}

}  // namespace quarrix::grammar
