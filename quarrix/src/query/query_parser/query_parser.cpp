/*
 * Turns query text into a logical tree of typed terms, checked against the schema. The grammar's
 * syntax tree is walked recursively, and each leaf goes to the handler for its form: literal,
 * range, set or regular expression. Literals are first resolved to one or more target fields and
 * then tokenized or parsed by field kind, while range ends and set elements share boundary_term.
 * Handlers return a possibly partial tree beside a list of errors instead of stopping at the first
 * problem. parse_logical makes the final decision: one error in the list is enough to reject the
 * query, and the earliest is the one reported.
 */
#include "quarrix/src/query/query_parser/query_parser.hpp"

#include <cmath>
#include <limits>

#include "platform/time/utc_time.hpp"
#include "quarrix/query_grammar/query_grammar.hpp"
#include "quarrix/src/query/query_parser/value_text.hpp"
#include "quarrix/src/schema/date_time.hpp"
#include "quarrix/src/schema/facet.hpp"

namespace quarrix {
namespace {

// How far from 1 a boost may lie and still count as no boost, about 1.19e-7.
constexpr float kF32Epsilon = std::numeric_limits<float>::epsilon();
// The number in the text is the largest finite float, the same limit compute_logical_ast tests
// against; the two have to agree.
constexpr const char* kBoostOutOfRange = "Boost too large: a boost is at most 3.4028235e38";

// Null means the field is neither text nor JSON, or is one of these without indexing. The pointer
// refers into the entry, so it must not outlive it.
const TextFieldIndexing* text_indexing(const FieldEntry& entry) {
  if (const auto* t = std::get_if<TextOptions>(&entry.options())) return t->indexing ? &*t->indexing : nullptr;
  if (const auto* j = std::get_if<JsonObjectOptions>(&entry.options())) return j->indexing ? &*j->indexing : nullptr;
  return nullptr;
}

bool expand_dots(const FieldEntry& entry) {
  const auto* j = std::get_if<JsonObjectOptions>(&entry.options());
  return j != nullptr && j->expand_dots_enabled;
}

// Lets one return statement serve functions with different success types, since the unexpected
// value converts to each of their expected results.
tl::unexpected<QueryParseError> fail(QueryParseError e) { return tl::unexpected<QueryParseError>(std::move(e)); }

// The end-of-path byte of a JSON term is NUL, so a path holding one has no term; it is refused
// rather than turned into a malformed term.
std::optional<QueryParseError> check_json_path(const FieldEntry& entry, std::string_view path) {
  if (path.find('\0') == std::string_view::npos) return std::nullopt;
  return QueryParseError::unsupported("Json path of field " + entry.name() + " cannot contain a NUL character");
}

// The values of the field kinds that do not go through an analyzer; dates at the precision asked.
tl::expected<Term, QueryParseError> typed_term(Field field, FieldKind kind, std::string_view text,
                                               bool truncate_dates) {
  // Each case parses the text strictly for its kind and maps the failure to that kind's own error,
  // so the message tells the user which format was expected.
  switch (kind) {
    case FieldKind::U64: {
      auto v = parse_u64_text(text);
      if (!v) return fail(QueryParseError::bad_integer(v.error()));
      return Term::from_field_u64(field, *v);
    }
    case FieldKind::I64: {
      auto v = parse_i64_text(text);
      if (!v) return fail(QueryParseError::bad_integer(v.error()));
      return Term::from_field_i64(field, *v);
    }
    case FieldKind::F64: {
      auto v = parse_f64_text(text);
      if (!v) return fail(QueryParseError::bad_float(v.error()));
      return Term::from_field_f64(field, *v);
    }
    case FieldKind::Bool: {
      bool v = false;
      if (!parse_bool_text(text, v)) return fail(QueryParseError::bad_bool());
      return Term::from_field_bool(field, v);
    }
    case FieldKind::Date: {
      auto utc = plat::parse_rfc3339(text);
      if (!utc) return fail(QueryParseError::bad_date());
      auto date = DateTime::from_utc(*utc);
      // A date can fail twice: the text may not be RFC 3339, or the instant may be one DateTime
      // refuses. The user sees the same error for both.
      if (!date) return fail(QueryParseError::bad_date());
      // Literals ask for whole seconds and range or set values do not. A time ending in
      // 12:00:00.750 is looked up as 12:00:00 when it is a literal, but keeps its fraction as a
      // range bound.
      return Term::from_field_date(field, truncate_dates ? date->truncate_to_seconds() : *date);
    }
    case FieldKind::Facet: {
      auto facet = Facet::from_text(text);
      if (!facet) return fail(QueryParseError::bad_facet(facet.error().text));
      return Term::from_facet(field, *facet);
    }
    case FieldKind::Bytes: {
      auto bytes = decode_base64_text(text);
      if (!bytes) return fail(QueryParseError::bad_base64(bytes.error()));
      return Term::from_field_bytes(field, *bytes);
    }
    case FieldKind::IpAddr: {
      auto addr = parse_ip_text(text);
      if (!addr) return fail(QueryParseError::bad_ip(addr.error()));
      return Term::from_field_ip_addr(field, *addr);
    }
    case FieldKind::Text:
    case FieldKind::JsonObject:
      break;
  }
  // Callers handle text and JSON fields before coming here, so this marks a mistake in the code,
  // not in the query.
  throw std::logic_error("typed_term called for a tokenized field kind");
}

// The tokens of `text` as (position, term) pairs, each term made by `make`.
template <typename Make>
std::vector<std::pair<std::size_t, Term>> tokenize(TextAnalyzer& analyzer, std::string_view text, Make&& make) {
  std::vector<std::pair<std::size_t, Term>> out;
  auto stream = analyzer.token_stream(text);
  // Positions come from the tokens and are not counted here, so any gap the analyzer leaves
  // between tokens is carried into the phrase.
  stream.process([&](const Token& token) { out.emplace_back(token.position, make(token.text)); });
  return out;
}

// Works on a copy, because one prefix serves all tokens of a text. The type byte has to come
// between path and text to mark the value as a string: "cat" adds four bytes, the code and then c,
// a, t.
Term json_text_term(const Term& prefix, std::string_view text) {
  Term t = prefix;
  const std::uint8_t code = static_cast<std::uint8_t>(ValueType::Str);
  t.append_bytes(std::span<const std::uint8_t>(&code, 1));
  t.append_bytes(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  return t;
}

// A boost of 1 adds no node, which keeps unboosted trees free of wrappers; 2.0 wraps the tree in a
// boost node.
LogicalAst boosted(LogicalAst ast, float boost) {
  if (std::abs(boost - 1.0f) < kF32Epsilon) return ast;
  return LogicalAst::boost(std::move(ast), boost);
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The text without its leading white space (ASCII and the other Unicode white-space characters).
std::string_view trim_start(std::string_view text) {
  // Only two-byte and three-byte UTF-8 sequences are decoded, because the highest white-space
  // character, U+3000, fits in three. A sequence cut off by the end of the text keeps its lead
  // byte as the code point, which is no space, so the scan stops there.
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    char32_t cp = b0;
    std::size_t len = 1;
    if (b0 >= 0xC2 && b0 < 0xE0 && i + 1 < text.size()) {
      // The bytes C2 A0 give (0x02 << 6) | 0x20 = 0xA0, the no-break space, and both are skipped.
      cp = ((b0 & 0x1Fu) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3Fu);
      len = 2;
    } else if (b0 >= 0xE0 && b0 < 0xF0 && i + 2 < text.size()) {
      // The bytes E3 80 80 give 0x3 << 12 = 0x3000, the ideographic space.
      cp = ((b0 & 0x0Fu) << 12) | ((static_cast<unsigned char>(text[i + 1]) & 0x3Fu) << 6) |
           (static_cast<unsigned char>(text[i + 2]) & 0x3Fu);
      len = 3;
    }
    if (!is_unicode_space(cp)) break;
    i += len;
  }
  return text.substr(i);
}

}  // namespace

QueryParser::QueryParser(Schema schema, std::vector<Field> default_fields, TokenizerManager tokenizer_manager)
    : schema_(std::move(schema)),
      default_fields_(std::move(default_fields)),
      tokenizer_manager_(std::move(tokenizer_manager)) {}

// Makes every indexed text field a default field. JSON fields are left out, so a parser built this
// way does not search them for a literal without a field name.
QueryParser QueryParser::for_index(Schema schema, TokenizerManager tokenizer_manager) {
  std::vector<Field> defaults;
  const auto fields = schema.fields();
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].kind() == FieldKind::Text && text_indexing(fields[i]) != nullptr) {
      // A field's id is its position in the schema's field list, which is why the loop counts
      // instead of iterating over entries.
      defaults.emplace_back(static_cast<std::uint32_t>(i));
    }
  }
  return QueryParser(std::move(schema), std::move(defaults), std::move(tokenizer_manager));
}

// Gives the alternatives one field offers for a literal. The result can be empty without being an
// error, when the analyzer finds no token in the text, and a JSON field can offer two.
tl::expected<std::vector<LogicalLiteral>, QueryParseError> QueryParser::literals_of_target(
    const Target& target, const grammar::LiteralLeaf& lit) const {
  const FieldEntry& entry = schema_.get_field_entry(target.field);
  if (!entry.is_indexed()) return fail(QueryParseError::field_not_indexed(entry.name()));
  if (!target.json_path.empty() && entry.kind() != FieldKind::JsonObject) {
    // The path is put back behind the field name, so a text field "title" asked for path "x" is
    // reported as "title.x", the name the user meant.
    return fail(QueryParseError::unknown_field(entry.name() + "." + target.json_path));
  }
  const std::string_view text = lit.phrase;
  std::vector<LogicalLiteral> out;

  if (entry.kind() == FieldKind::Text) {
    // Dereferenced without a null test; the is_indexed() check above is what this relies on.
    const TextFieldIndexing& indexing = *text_indexing(entry);
    auto analyzer = tokenizer_manager_.get(indexing.tokenizer);
    if (!analyzer) return fail(QueryParseError::unknown_tokenizer(indexing.tokenizer, entry.name()));
    auto terms = tokenize(*analyzer, text, [&](std::string_view t) { return Term::from_field_text(target.field, t); });
    if (terms.size() >= 2) {
      if (!has_positions(indexing.record)) return fail(QueryParseError::no_positions(entry.name()));
      // The slop limit is skipped for prefix phrases, because their query takes no slop and the
      // value is dropped at conversion.
      if (!lit.prefix && lit.slop > kMaxPhraseSlop) {
        return fail(QueryParseError::unsupported("Phrase slop " + std::to_string(lit.slop) +
                                                 " is above the largest supported slop, " +
                                                 std::to_string(kMaxPhraseSlop) + "."));
      }
      out.emplace_back(PhraseLiteral{std::move(terms), lit.slop, lit.prefix});
    } else if (lit.prefix) {
      // A prefix phrase expands its last term after at least one fixed term, so a single token, or
      // none, is refused.
      return fail(QueryParseError::phrase_too_short(lit.phrase, indexing.tokenizer));
    } else if (terms.size() == 1) {
      // A phrase of one token is a plain term, and its slop has no effect. With no token nothing
      // is added, and the caller gets an empty list.
      out.emplace_back(TermLiteral{std::move(terms.front().second)});
    }
    return out;
  }

  if (entry.kind() == FieldKind::JsonObject) {
    const TextFieldIndexing& indexing = *text_indexing(entry);
    auto analyzer = tokenizer_manager_.get(indexing.tokenizer);
    if (!analyzer) return fail(QueryParseError::unknown_tokenizer(indexing.tokenizer, entry.name()));
    if (auto bad = check_json_path(entry, target.json_path)) return fail(std::move(*bad));
    const Term prefix = Term::json_prefix(target.field, target.json_path, expand_dots(entry));
    // The query text does not say which type a JSON value has, so the text is tried as a typed
    // value and also tokenized as a string.
    std::optional<Term> typed = json_term_with_typed_value(prefix, text, true);
    auto terms = tokenize(*analyzer, text, [&](std::string_view t) { return json_text_term(prefix, t); });
    // Checked before anything is added, so missing positions fail the whole field even when the
    // typed reading succeeded.
    if (terms.size() >= 2 && !has_positions(indexing.record)) return fail(QueryParseError::no_positions(entry.name()));
    // Both readings are kept as separate literals, which literal_leaf joins as alternatives: a
    // document matches through either the typed value or the string.
    if (typed) out.emplace_back(TermLiteral{std::move(*typed)});
    // Inside JSON fields the user's slop and prefix flag do not apply.
    if (terms.size() >= 2) {
      out.emplace_back(PhraseLiteral{std::move(terms), 0, false});
    } else if (terms.size() == 1) {
      out.emplace_back(TermLiteral{std::move(terms.front().second)});
    }
    return out;
  }

  auto term = typed_term(target.field, entry.kind(), text, /*truncate_dates=*/true);
  if (!term) return fail(std::move(term.error()));
  out.emplace_back(TermLiteral{std::move(*term)});
  return out;
}

// Resolves the literal to target fields, collects literals from each, and joins them so that a
// match in one field is enough.
LeafConversion QueryParser::literal_leaf(const grammar::LiteralLeaf& lit) const {
  std::vector<Target> targets;
  if (!lit.field_name) {
    // With no field name and nothing to fall back on there is no place to search, which is an
    // error and not an empty result.
    if (default_fields_.empty()) return {std::nullopt, {QueryParseError::no_default_field()}};
    for (Field f : default_fields_) targets.push_back(Target{f, {}});
  } else if (auto found = schema_.find_field(*lit.field_name)) {
    targets.push_back(Target{found->first, std::move(found->second)});
  } else {
    // A name the schema does not know may still be a path inside a default JSON field. With
    // "attrs" as such a field, user.id is searched at path user.id in attrs. Only when no default
    // field qualifies is the name reported as unknown.
    for (Field f : default_fields_) {
      const FieldEntry& entry = schema_.get_field_entry(f);
      if (entry.kind() == FieldKind::JsonObject && text_indexing(entry) != nullptr) {
        targets.push_back(Target{f, *lit.field_name});
      }
    }
    if (targets.empty()) return {std::nullopt, {QueryParseError::unknown_field(*lit.field_name)}};
  }

  std::vector<LogicalAst> trees;
  trees.reserve(targets.size());
  std::vector<QueryParseError> errors;
  for (const Target& target : targets) {
    auto literals = literals_of_target(target, lit);
    if (!literals) {
      // One field's refusal does not stop the others; whether the error counts is settled after
      // the loop.
      errors.push_back(std::move(literals.error()));
      continue;
    }
    const auto boost_it = field_boosts_.find(target.field.field_id());
    const float boost = boost_it == field_boosts_.end() ? 1.0f : boost_it->second;
    for (auto& literal : *literals) trees.push_back(boosted(LogicalAst::leaf(std::move(literal)), boost));
  }
  // The error list may be empty here too: text without tokens gives neither tree nor error, and
  // compute_logical_ast then puts an empty clause list in its place.
  if (trees.empty()) return {std::nullopt, std::move(errors)};
  // Errors are dropped once some field accepted the text. Searching "hello" over a text field and
  // a U64 field keeps the text term and forgets the bad integer.
  if (trees.size() == 1) return {std::move(trees.front()), {}};
  std::vector<LogicalClause> clauses;
  clauses.reserve(trees.size());
  for (auto& t : trees) clauses.emplace_back(Occurrence::Should, std::move(t));
  return {LogicalAst::clause(std::move(clauses)), {}};
}

// Makes the single term that a range end or a set element stands for. Unlike a literal, it must
// come out as exactly one term.
tl::expected<Term, QueryParseError> QueryParser::boundary_term(Field field, std::string_view json_path,
                                                               std::string_view text) const {
  const FieldEntry& entry = schema_.get_field_entry(field);
  // Text fields need their index settings because the tokenizer is taken from them below; the
  // other kinds may also be served by a fast field alone.
  const bool usable = entry.kind() == FieldKind::Text ? text_indexing(entry) != nullptr
                                                      : entry.is_indexed() || entry.is_fast();
  if (!usable) return fail(QueryParseError::field_not_indexed(entry.name()));
  if (!json_path.empty() && entry.kind() != FieldKind::JsonObject) {
    return fail(QueryParseError::unsupported("Json path is not supported for field " + entry.name()));
  }
  switch (entry.kind()) {
    case FieldKind::JsonObject: {
      if (auto bad = check_json_path(entry, json_path)) return fail(std::move(*bad));
      const Term prefix = Term::json_prefix(field, json_path, expand_dots(entry));
      // A typed reading wins here, and the string is only the fallback, since a bound cannot be
      // two terms at once. The string is used whole, without running the tokenizer.
      if (auto typed = json_term_with_typed_value(prefix, text, false)) return std::move(*typed);
      return json_text_term(prefix, text);
    }
    case FieldKind::Text: {
      const TextFieldIndexing& indexing = *text_indexing(entry);
      auto analyzer = tokenizer_manager_.get(indexing.tokenizer);
      if (!analyzer) return fail(QueryParseError::unknown_tokenizer(indexing.tokenizer, entry.name()));
      auto terms = tokenize(*analyzer, text, [&](std::string_view t) { return Term::from_field_text(field, t); });
      // Text without any token is refused along with text of several, leaving nothing between the
      // brackets of the message.
      if (terms.size() == 1) return std::move(terms.front().second);
      std::string listed;
      for (std::size_t i = 0; i < terms.size(); ++i) listed += (i ? ", " : "") + terms[i].second.to_string();
      return fail(QueryParseError::unsupported("Range query boundary cannot have multiple tokens: " +
                                               std::string(text) + " [" + listed + "]."));
    }
    default:
      // Full date precision is kept, because rounding a bound to seconds would move the edge of
      // the range.
      return typed_term(field, entry.kind(), text, /*truncate_dates=*/false);
  }
}

LeafConversion QueryParser::range_leaf(const grammar::RangeLeaf& range) const {
  if (!range.field_name) {
    return {std::nullopt, {QueryParseError::unsupported("Range query need to target a specific field.")}};
  }
  auto found = schema_.find_field(*range.field_name);
  if (!found) return {std::nullopt, {QueryParseError::unknown_field(*range.field_name)}};
  std::vector<QueryParseError> errors;
  // Converts one end of the range. A "*" means the same as an end the grammar already marked as
  // unbounded.
  auto side = [&](const grammar::UserInputBound& b) {
    if (b.kind == grammar::UserInputBound::Kind::Unbounded || b.text == "*") return LiteralBound::unbounded();
    auto term = boundary_term(found->first, found->second, b.text);
    if (!term) {
      // An end that failed is treated as open so that the other end is still checked. The widened
      // range does not get out of parse_logical, which rejects a query with any error.
      errors.push_back(std::move(term.error()));
      return LiteralBound::unbounded();
    }
    return b.kind == grammar::UserInputBound::Kind::Included ? LiteralBound::included(std::move(*term))
                                                             : LiteralBound::excluded(std::move(*term));
  };
  // Lower goes before upper so that its error is first in the list, the one parse_logical reports.
  LiteralBound lower = side(range.lower);
  LiteralBound upper = side(range.upper);
  // Both ends open leaves no leaf to build. That covers a range written with two stars, where the
  // error list is empty, and one whose ends failed.
  if (lower.is_unbounded() && upper.is_unbounded()) return {std::nullopt, std::move(errors)};
  return {LogicalAst::leaf(RangeLiteral{std::move(lower), std::move(upper)}), std::move(errors)};
}

LeafConversion QueryParser::set_leaf(const grammar::SetLeaf& set) const {
  if (!set.field_name) {
    return {std::nullopt, {QueryParseError::unsupported("Range query need to target a specific field.")}};
  }
  auto found = schema_.find_field(*set.field_name);
  if (!found) return {std::nullopt, {QueryParseError::unknown_field(*set.field_name)}};
  std::vector<Term> terms;
  std::vector<QueryParseError> errors;
  // Elements follow the same rules as range ends, so on a text field each must be exactly one
  // token. Bad elements are reported but do not stop the rest, and an empty set gives a leaf with
  // no terms.
  for (const auto& element : set.elements) {
    auto term = boundary_term(found->first, found->second, element);
    if (term) {
      terms.push_back(std::move(*term));
    } else {
      errors.push_back(std::move(term.error()));
    }
  }
  return {LogicalAst::leaf(SetLiteral{std::move(terms)}), std::move(errors)};
}

// Reduces a compile failure to its message, the form in which regex_leaf reads errors from its
// compiler. The automaton is handed out as shared and const, so literal and query can hold the
// same one.
tl::expected<std::shared_ptr<const plat::automata::RegexAutomaton>, std::string> compile_regex(std::string_view pattern) {
  auto compiled = plat::automata::RegexAutomaton::compile(pattern);
  if (!compiled) return tl::unexpected(compiled.error().message());
  return std::move(*compiled);
}

// Every cheap check on permission, field and kind comes before the pattern is compiled, so a
// refused query costs no compilation.
LeafConversion QueryParser::regex_leaf(const grammar::RegexLeaf& regex) const {
  auto refuse = [](std::string message) {
    return LeafConversion{std::nullopt, {QueryParseError::unsupported(std::move(message))}};
  };
  if (!regexes_allowed_) return refuse("Regex queries are not allowed.");
  if (!regex.field_name) return refuse("Regex query need to target a specific field.");
  auto found = schema_.find_field(*regex.field_name);
  if (!found) return {std::nullopt, {QueryParseError::unknown_field(*regex.field_name)}};
  if (!found->second.empty()) return refuse("Regex query does not support json paths.");
  if (schema_.get_field_entry(found->first).kind() != FieldKind::Text) {
    return refuse("Regex query only supported on text fields");
  }
  // The compiler can be unset, so this test has to come before the call. Allowing regular
  // expressions is a separate setting and does not supply one.
  if (!regex_compiler_) return refuse("Invalid regex: no regular-expression compiler is configured");
  auto compiled = regex_compiler_(regex.pattern);
  if (!compiled) return refuse("Invalid regex: " + compiled.error());
  return {LogicalAst::leaf(RegexLiteral{found->first, regex.pattern, std::move(*compiled)}), {}};
}

LeafConversion QueryParser::compute_leaf_ast(const grammar::UserInputLeaf& leaf) const {
  return std::visit(
      [&](const auto& l) -> LeafConversion {
        using T = std::decay_t<decltype(l)>;
        if constexpr (std::is_same_v<T, grammar::LiteralLeaf>) {
          return literal_leaf(l);
        } else if constexpr (std::is_same_v<T, grammar::AllLeaf>) {
          return {LogicalAst::leaf(AllLiteral{}), {}};
        } else if constexpr (std::is_same_v<T, grammar::RangeLeaf>) {
          return range_leaf(l);
        } else if constexpr (std::is_same_v<T, grammar::SetLeaf>) {
          return set_leaf(l);
        } else if constexpr (std::is_same_v<T, grammar::ExistsLeaf>) {
          // Exists queries are refused whatever field they name.
          return {std::nullopt, {QueryParseError::unsupported("Range query need to target a specific field.")}};
        } else {
          return regex_leaf(l);
        }
      },
      leaf);
}

// Walks the syntax tree bottom up. Errors from the children are appended in the order of the
// clauses, so the first in the list belongs to the earliest failing part.
LogicalConversion QueryParser::compute_logical_ast(const grammar::UserInputAst& ast) const {
  if (const auto* list = ast.as_clause()) {
    std::vector<LogicalClause> clauses;
    std::vector<QueryParseError> errors;
    clauses.reserve(list->clauses.size());
    for (const auto& clause : list->clauses) {
      auto sub = compute_logical_ast(*clause.ast);
      // A clause without a written operator takes the parser's default. A child that failed is
      // added as well, usually as an empty list; its error travels separately.
      clauses.emplace_back(clause.occurrence.value_or(default_occurrence()), std::move(sub.ast));
      for (auto& e : sub.errors) errors.push_back(std::move(e));
    }
    return {LogicalAst::clause(std::move(clauses)), std::move(errors)};
  }
  if (const auto* b = ast.as_boost()) {
    auto inner = compute_logical_ast(*b->ast);
    // An infinite boost would make the scores infinite, and a boost of 0 around it not a number.
    if (!(b->factor <= std::numeric_limits<float>::max())) {
      // The condition is a negated comparison so that a factor that is not a number also ends up
      // here. A boost of 1e39 is refused while 3e38 passes. The inner tree is returned unboosted
      // so that the walk can go on.
      inner.errors.push_back(QueryParseError::unsupported(kBoostOutOfRange));
      return {std::move(inner.ast), std::move(inner.errors)};
    }
    // Narrowing waits until after the check, because converting a value too large for a float is
    // undefined.
    const auto factor = static_cast<float>(b->factor);
    return {boosted(std::move(inner.ast), factor), std::move(inner.errors)};
  }
  auto leaf = compute_leaf_ast(ast.as_leaf()->leaf);
  // A leaf without a tree becomes an empty clause list, so callers get a tree in every case.
  return {leaf.ast ? std::move(*leaf.ast) : LogicalAst::empty(), std::move(leaf.errors)};
}

tl::expected<LogicalAst, QueryParseError> QueryParser::parse_logical(std::string_view query_text) const {
  const std::string_view trimmed = trim_start(query_text);
  // Blank text is a valid query with an empty tree, and the grammar never sees it.
  if (trimmed.empty()) return LogicalAst::empty();
  auto parsed = grammar::parse_user_input(trimmed);
  // Text left over means the grammar stopped early, which counts as a syntax error just like no
  // parse at all. The message quotes the text as given, leading white space included.
  if (!parsed || !parsed->rest.empty()) return fail(QueryParseError::syntax(std::string(query_text)));
  const grammar::UserInputAst user_ast = grammar::normalize_user_input(std::move(parsed->ast));
  auto logical = compute_logical_ast(user_ast);
  // A query made only of exclusions is refused at the top level, while an empty tree is exempt.
  // Exclusions nested deeper are dealt with at conversion, which adds a clause matching all
  // documents.
  if (!logical.ast.is_empty_clause() && ast_is_negative_only(logical.ast)) {
    logical.errors.push_back(QueryParseError::only_excluding());
  }
  // The exclusion error was appended last, so an earlier error takes precedence over it. The tree
  // is discarded even if most of it converted.
  if (!logical.errors.empty()) return fail(std::move(logical.errors.front()));
  return std::move(logical.ast);
}

}  // namespace quarrix
