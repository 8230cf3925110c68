#include "quarrix-extension/quarrix-client/src/filter/filter_query.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <set>
#include <unordered_map>

#include "quarrix-extension/quarrix-client/src/filter/filter_terms.hpp"
#include "quarrix-extension/quarrix-client/src/filter/long_values.hpp"
#include "quarrix/src/indexer/json_term_values.hpp"
#include "quarrix/src/query/all_query.hpp"
#include "quarrix/src/query/boolean_query/boolean_query.hpp"
#include "quarrix/src/query/exists_query.hpp"
#include "quarrix/src/query/range_query/range_query.hpp"
#include "quarrix/src/query/regex_query.hpp"
#include "quarrix/src/query/term_query.hpp"
#include "quarrix/src/query/term_set_query.hpp"
#include "quarrix/src/tokenizer/lower_caser.hpp"

namespace quarrix::client {

namespace {

using plat::json::Value;
using QueryPtr = std::unique_ptr<Query>;
using MaybeQuery = Result<QueryPtr>;

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

QueryPtr none() { return nullptr; }
QueryPtr all() { return std::make_unique<AllQuery>(); }
QueryPtr term_query(Term term) { return std::make_unique<TermQuery>(std::move(term), RecordOption::Basic); }

QueryPtr must_all_but(QueryPtr excluded) {
  std::vector<BooleanQuery::Clause> clauses;
  clauses.emplace_back(ClauseOccurrence::Must, all());
  clauses.emplace_back(ClauseOccurrence::MustNot, std::move(excluded));
  return std::make_unique<BooleanQuery>(std::move(clauses));
}

QueryPtr conjunction(std::vector<QueryPtr> queries) {
  if (queries.empty()) return none();
  if (queries.size() == 1) return std::move(queries[0]);
  return std::make_unique<BooleanQuery>(BooleanQuery::all_must(std::move(queries)));
}

QueryPtr disjunction(std::vector<QueryPtr> queries) {
  if (queries.size() == 1) return std::move(queries[0]);
  return std::make_unique<BooleanQuery>(BooleanQuery::all_should(std::move(queries)));
}

QuarrixError invalid(std::string message) { return QuarrixError::invalid_argument(std::move(message)); }

QuarrixError missing_value(const FilterEntry& e) {
  return invalid(std::string(filter_type_name(e.type)) + " filter on '" + e.field + "' missing 'value'");
}

const char* like_type_text(FilterType type) {
  switch (type) {
    case FilterType::LikeTerm: return "like_term";
    case FilterType::LikeAllTerms: return "like_all_terms";
    default: return "like_prefix";
  }
}

// The error of a like filter whose value is missing or not a string; nothing when the value is usable.
std::optional<QuarrixError> like_value_error(const FilterEntry& e) {
  if (!e.value) return missing_value(e);
  if (!e.value->is_string()) return invalid(std::string(like_type_text(e.type)) + " value must be a string");
  return std::nullopt;
}

// ---- What a field offers

const TextFieldIndexing* indexing_of(const FieldEntry& entry) {
  if (const auto* t = std::get_if<TextOptions>(&entry.options())) return t->indexing ? &*t->indexing : nullptr;
  if (const auto* j = std::get_if<JsonObjectOptions>(&entry.options())) return j->indexing ? &*j->indexing : nullptr;
  return nullptr;
}

bool is_raw_indexed(const FieldEntry& entry) {
  const TextFieldIndexing* indexing = indexing_of(entry);
  return indexing != nullptr && indexing->tokenizer == "raw";
}

// A fast text column that holds each value unchanged.
bool has_raw_fast_column(const FieldEntry& entry) {
  const auto* t = std::get_if<TextOptions>(&entry.options());
  if (t == nullptr || !t->fast.is_fast()) return false;
  const TokenizerName* name = t->fast.tokenizer();
  return name == nullptr || *name == "raw";
}

// Whether an existence test of the fast column answers "the SQL value is not null" exactly.
bool exists_is_exact(const FieldEntry& entry) {
  if (!entry.is_fast()) return false;
  switch (entry.kind()) {
    case FieldKind::Text: return has_raw_fast_column(entry);
    case FieldKind::JsonObject: return false;  // {} and {"a":null} hold no column value
    default: return true;
  }
}

// Whether a range can run on this field: over its fast column, or over its terms.
bool range_is_testable(const FieldEntry& entry) {
  if (entry.kind() == FieldKind::Text) return entry.is_fast() ? has_raw_fast_column(entry) : is_raw_indexed(entry);
  return entry.is_fast() || entry.is_indexed();
}

// ---- String values through the field's own analyzer

// The terms the indexer makes of `text` in this field; none when the analyzer is unknown.
std::optional<std::vector<std::string>> analyzed_tokens(const TokenizerManager& tokenizers, const FieldEntry& entry,
                                                        std::string_view text) {
  const TextFieldIndexing* indexing = indexing_of(entry);
  if (indexing == nullptr) return std::nullopt;
  auto analyzer = tokenizers.get(indexing->tokenizer);
  if (!analyzer) return std::nullopt;
  std::vector<std::string> tokens;
  auto stream = analyzer->token_stream(text);
  while (stream.advance()) tokens.push_back(stream.token().text);
  return tokens;
}

// The conjunction of the value's terms (built by `make_term`), or no query when nothing restricts.
// Terms the index cannot hold (the indexer skips them) are left out: they would match nothing.
template <typename MakeTerm>
QueryPtr analyzed_conjunction(const TokenizerManager& tokenizers, const FieldEntry& entry, std::string_view text,
                              MakeTerm make_term) {
  auto tokens = analyzed_tokens(tokenizers, entry, text);
  if (!tokens) return none();
  std::set<std::string> seen;
  std::vector<QueryPtr> terms;
  for (const std::string& token : *tokens) {
    if (!seen.insert(token).second) continue;
    Term term = make_term(token);
    if (!is_indexable_term(term, token.size())) continue;
    terms.push_back(term_query(std::move(term)));
  }
  return conjunction(std::move(terms));
}

// ---- Raw values too long to be a term

// The documents whose raw value is exactly `text`, when no term can hold it: found through the fast
// column, which keeps every value whole; no query when the field has no such column.
QueryPtr long_raw_value_query(Field field, const FieldEntry& entry, const std::string& text) {
  if (!has_raw_fast_column(entry)) return none();
  const Term value = Term::from_field_text(field, text);
  return std::make_unique<RangeQuery>(BoundsRange<Term>{TermBound::included(value), TermBound::included(value)});
}

bool is_long_raw_value(Field field, const std::string& text) {
  return !is_indexable_term(Term::from_field_text(field, text), text.size());
}

// A pattern query over the terms of a field misses the values too long to be terms. Where the fast
// column keeps every value whole, the documents holding such a value are added on the segments that
// have any; without that column nothing proves there is none, so the pattern restricts nothing.
QueryPtr with_long_values(const FieldEntry& entry, QueryPtr pattern) {
  if (!pattern || !has_raw_fast_column(entry)) return none();
  return std::make_unique<WithLongValuesQuery>(std::move(pattern), entry.name());
}

// ---- Typed values, adjusted to what the indexer stores

// The whole second at or below `nanos`; none when it lies below the smallest instant (the first
// second of the range is partial).
std::optional<std::int64_t> floor_second(std::int64_t nanos) {
  std::int64_t r = nanos % kNanosPerSecond;
  if (r < 0) r += kNanosPerSecond;
  if (nanos < std::numeric_limits<std::int64_t>::min() + r) return std::nullopt;
  return nanos - r;
}

// The terms an equality on a typed field looks for: a date as the indexer cuts it to whole seconds,
// a float zero as both of its signs.
std::vector<Term> equality_terms(Field field, FieldKind kind, const Term& exact) {
  if (kind == FieldKind::Date) {
    const DateTime value = *exact.value().as_date();
    return {Term::from_field_date_for_index(field, value)};
  }
  if (kind == FieldKind::F64 && *exact.value().as_f64() == 0.0) {
    return {Term::from_field_f64(field, 0.0), Term::from_field_f64(field, -0.0)};
  }
  return {exact};
}

QueryPtr terms_query(std::vector<Term> terms) {
  if (terms.size() == 1) return term_query(std::move(terms[0]));
  return std::make_unique<TermSetQuery>(std::move(terms));
}

// ---- Ranges

struct RangeSlot {
  FilterType type;
  Value value;
};

struct RangeAccumulator {
  std::optional<RangeSlot> lower;
  std::optional<RangeSlot> upper;
};

bool is_lower(FilterType type) { return type == FilterType::GreaterThan || type == FilterType::GreaterThanOrEqual; }

Status filter_range_accumulate(RangeAccumulator& acc, const FilterEntry& e) {
  if (!e.value) return fail(invalid("range filter on '" + e.field + "' missing 'value'"));
  (is_lower(e.type) ? acc.lower : acc.upper) = RangeSlot{e.type, *e.value};
  return {};
}

// A bound over the field's values, widened where the index stores less than the value: a date bound
// to the whole second around it; a float zero bound placed so that both zeros fall on the same side.
Result<TermBound> range_bound(Field field, FieldKind kind, const std::optional<RangeSlot>& slot, bool lower) {
  if (!slot) return TermBound::unbounded();
  auto term = typed_filter_term(field, kind, slot->value);
  if (!term) return fail(std::move(term.error()));
  const bool excluded = slot->type == FilterType::GreaterThan || slot->type == FilterType::LessThan;
  if (kind == FieldKind::Date) {
    // Widened past either end of the instants, a bound restricts nothing on that side.
    const std::int64_t nanos = term->value().as_date()->timestamp_nanos;
    const std::optional<std::int64_t> floor = floor_second(nanos);
    if (!floor) return TermBound::unbounded();
    if (lower || *floor == nanos) return TermBound::included(Term::from_field_date(field, DateTime{*floor}));
    if (*floor > std::numeric_limits<std::int64_t>::max() - kNanosPerSecond) return TermBound::unbounded();
    return TermBound::included(Term::from_field_date(field, DateTime{*floor + kNanosPerSecond}));
  }
  if (kind == FieldKind::F64 && *term->value().as_f64() == 0.0) {
    // -0.0 orders just below 0.0; SQL holds them equal.
    Term zero = Term::from_field_f64(field, lower != excluded ? -0.0 : 0.0);
    return excluded ? TermBound::excluded(std::move(zero)) : TermBound::included(std::move(zero));
  }
  return excluded ? TermBound::excluded(std::move(*term)) : TermBound::included(std::move(*term));
}

MaybeQuery range_query(const Schema& schema, std::string_view field_name, const RangeAccumulator& acc) {
  const auto field = schema.get_field(field_name);
  if (!field) return fail(invalid("unknown field '" + std::string(field_name) + "'"));
  const FieldEntry& entry = schema.get_field_entry(*field);
  auto lower = range_bound(*field, entry.kind(), acc.lower, true);
  if (!lower) return fail(std::move(lower.error()));
  auto upper = range_bound(*field, entry.kind(), acc.upper, false);
  if (!upper) return fail(std::move(upper.error()));
  if (!range_is_testable(entry)) return none();
  if (lower->is_unbounded() && upper->is_unbounded()) return none();
  if (entry.kind() == FieldKind::Bool) {
    // The engine runs no ranges over booleans: the range becomes the set of its values.
    if (!entry.is_indexed()) return none();
    std::vector<Term> terms;
    for (const bool b : {false, true}) {
      const auto inside = [&](const TermBound& bound, bool is_lower) {
        if (bound.is_unbounded()) return true;
        const bool edge = *bound.value()->value().as_bool();
        if (b == edge) return bound.kind() == TermBound::Kind::Included;
        return is_lower ? b > edge : b < edge;
      };
      if (inside(*lower, true) && inside(*upper, false)) terms.push_back(Term::from_field_bool(*field, b));
    }
    return QueryPtr(std::make_unique<TermSetQuery>(std::move(terms)));
  }
  const bool admits_nan = entry.kind() == FieldKind::F64 && upper->is_unbounded();
  auto range = QueryPtr(std::make_unique<RangeQuery>(BoundsRange<Term>{std::move(*lower), std::move(*upper)}));
  if (!admits_nan) return range;
  // SQL holds every NaN above every number; the index orders a NaN with its sign bit set (what
  // arithmetic on infinities gives) below -inf, so a range open above takes that band too.
  std::vector<QueryPtr> parts;
  parts.push_back(std::move(range));
  parts.push_back(std::make_unique<RangeQuery>(BoundsRange<Term>{
      TermBound::unbounded(),
      TermBound::excluded(Term::from_field_f64(*field, -std::numeric_limits<double>::infinity()))}));
  return disjunction(std::move(parts));
}

// ---- LIKE forms

// A regular expression over whole terms, or no query when the automaton cannot hold it.
QueryPtr regex_or_none(Field field, const std::string& pattern) {
  auto regex = RegexQuery::from_pattern(pattern, field);
  if (!regex) return none();
  return std::make_unique<RegexQuery>(std::move(*regex));
}

bool holds_white_space(std::string_view text) { return split_white_space_words(text) != std::vector<std::string>{std::string(text)}; }

// On a raw field the term is the whole value, so the pattern says exactly what SQL LIKE says. On a
// field split at white space with terms kept as written, a piece without white space lies inside one
// term. Other analyzers drop long tokens, stem or split inside words, so no term pattern is a superset.
// In both, values (or words) too long to be terms are found apart (with_long_values).
QueryPtr term_pattern_query(Field field, const FieldEntry& entry, FilterType type, const std::string& text) {
  if (entry.kind() != FieldKind::Text) return none();
  const TextFieldIndexing* indexing = indexing_of(entry);
  if (indexing == nullptr) return none();
  const std::vector<std::string> words = split_white_space_words(text);
  if (indexing->tokenizer == "raw") {
    switch (type) {
      case FilterType::LikePrefix: return regex_or_none(field, "(?s)" + escape_regex_literal(text) + ".*");
      case FilterType::LikeTerm: return regex_or_none(field, "(?s).*" + escape_regex_literal(text) + ".*");
      default: {
        if (words.empty()) return none();
        std::string pattern = "(?s).*";
        for (const std::string& w : words) pattern += escape_regex_literal(w) + ".*";
        return regex_or_none(field, pattern);
      }
    }
  }
  if (indexing->tokenizer == "whitespace") {
    switch (type) {
      case FilterType::LikePrefix:
        if (text.empty() || holds_white_space(text)) return none();
        return regex_or_none(field, "(?s)" + escape_regex_literal(text) + ".*");
      case FilterType::LikeTerm:
        if (text.empty() || holds_white_space(text)) return none();
        return regex_or_none(field, "(?s).*" + escape_regex_literal(text) + ".*");
      default: {
        std::vector<QueryPtr> parts;
        for (const std::string& w : words) {
          QueryPtr part = regex_or_none(field, "(?s).*" + escape_regex_literal(w) + ".*");
          if (part) parts.push_back(std::move(part));
        }
        return conjunction(std::move(parts));
      }
    }
  }
  return none();
}

QueryPtr like_query(Field field, const FieldEntry& entry, FilterType type, const std::string& text) {
  return with_long_values(entry, term_pattern_query(field, entry, type, text));
}

// ---- JSON paths

// The number or boolean that json_extract_string renders as `text`, as the indexer's JSON term.
std::vector<Term> rendered_scalar_terms(const Term& prefix, std::string_view text) {
  std::vector<Term> out;
  auto with = [&](auto append) {
    Term t = prefix;
    std::vector<std::uint8_t> bytes;
    append(bytes);
    t.append_bytes(bytes);
    out.push_back(std::move(t));
  };
  if (text == "true" || text == "false") {
    with([&](auto& b) { append_json_bool(b, text == "true"); });
    return out;
  }
  auto parsed = plat::json::parse(text);
  if (!parsed || parsed->type != Value::Type::Number || parsed->text != text) return out;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  const char* end = text.data() + text.size();
  const auto as_i64 = std::from_chars(text.data(), end, i);
  const auto as_u64 = std::from_chars(text.data(), end, u);
  if (as_i64.ec == std::errc() && as_i64.ptr == end) {
    with([&](auto& b) { append_json_i64(b, i); });
  } else if (as_u64.ec == std::errc() && as_u64.ptr == end) {
    with([&](auto& b) { append_json_u64(b, u); });
  }
  const double d = std::strtod(std::string(text).c_str(), nullptr);
  if (std::isfinite(d)) with([&](auto& b) { append_json_f64(b, d); });
  return out;
}

// json_extract_string(field, path) = text: the string's terms at the path, or a number or boolean that
// renders as the text. Arrays and objects render as JSON text, which no term holds.
QueryPtr json_string_equality(const TokenizerManager& tokenizers, const FieldEntry& entry, const Term& prefix,
                              const std::string& text) {
  const std::size_t first = text.find_first_not_of(" \t\r\n");
  if (first != std::string::npos && (text[first] == '[' || text[first] == '{')) return none();
  QueryPtr strings = analyzed_conjunction(tokenizers, entry, text, [&](const std::string& token) {
    Term t = prefix;
    std::vector<std::uint8_t> bytes{'s'};
    bytes.insert(bytes.end(), token.begin(), token.end());
    t.append_bytes(bytes);
    return t;
  });
  if (!strings) return none();
  std::vector<QueryPtr> alternatives;
  alternatives.push_back(std::move(strings));
  for (Term& t : rendered_scalar_terms(prefix, text)) alternatives.push_back(term_query(std::move(t)));
  return disjunction(std::move(alternatives));
}

MaybeQuery json_path_filter_to_query(const TokenizerManager& tokenizers, Field field, const FieldEntry& entry,
                                     const FilterEntry& e) {
  const auto& options = std::get<JsonObjectOptions>(entry.options());
  const std::vector<std::string>& keys = *e.json_path;
  const bool no_path = keys.empty();
  switch (e.type) {
    case FilterType::Equal:
    case FilterType::NotEqual:
    case FilterType::GreaterThan:
    case FilterType::GreaterThanOrEqual:
    case FilterType::LessThan:
    case FilterType::LessThanOrEqual: {
      if (!e.value) return fail(missing_value(e));
      auto checked = json_path_filter_term(field, keys, *e.value);
      if (!checked) return fail(std::move(checked.error()));
      if (e.type != FilterType::Equal || !e.value->is_string() || !entry.is_indexed() || no_path) return none();
      for (const std::string& key : keys) {
        if (key.find('\0') != std::string::npos || key.find('\x01') != std::string::npos) return none();
      }
      return json_string_equality(tokenizers, entry, json_path_prefix(field, keys, options.expand_dots_enabled),
                                  e.value->text);
    }
    case FilterType::In: {
      if (!e.values) return fail(invalid("IN filter on '" + e.field + "' missing 'values'"));
      for (const Value& v : *e.values) {
        auto checked = json_path_filter_term(field, keys, v);
        if (!checked) return fail(std::move(checked.error()));
      }
      if (!entry.is_indexed() || no_path) return none();
      if (e.values->empty()) return QueryPtr(std::make_unique<TermSetQuery>(std::vector<Term>{}));
      for (const std::string& key : keys) {
        if (key.find('\0') != std::string::npos || key.find('\x01') != std::string::npos) return none();
      }
      std::vector<QueryPtr> alternatives;
      const Term prefix = json_path_prefix(field, keys, options.expand_dots_enabled);
      for (const Value& v : *e.values) {
        if (!v.is_string()) return none();
        QueryPtr q = json_string_equality(tokenizers, entry, prefix, v.text);
        if (!q) return none();
        alternatives.push_back(std::move(q));
      }
      return disjunction(std::move(alternatives));
    }
    case FilterType::LikeTerm:
    case FilterType::LikeAllTerms:
    case FilterType::LikePrefix:
      if (auto error = like_value_error(e)) return fail(std::move(*error));
      return none();  // a number renders as text that no string term holds
    case FilterType::IsNull:
    case FilterType::IsNotNull:
    case FilterType::Or: return none();
  }
  return none();
}

}  // namespace

MaybeQuery filter_entry_to_query(const Schema& schema, const TokenizerManager& tokenizers, const FilterEntry& e) {
  const auto field = schema.get_field(e.field);
  if (!field) return fail(invalid("unknown field '" + e.field + "'"));
  const FieldEntry& entry = schema.get_field_entry(*field);
  const FieldKind kind = entry.kind();

  if (e.type == FilterType::Or) {
    if (!e.filters) return fail(invalid("OR filter missing 'filters' array"));
    std::vector<QueryPtr> alternatives;
    bool untestable = e.filters->empty();
    for (const FilterEntry& nested : *e.filters) {
      auto q = filter_entry_to_query(schema, tokenizers, nested);
      if (!q) return q;
      if (!*q) untestable = true;
      alternatives.push_back(std::move(*q));
    }
    if (untestable) return none();
    return disjunction(std::move(alternatives));
  }

  if (kind == FieldKind::JsonObject) {
    if (e.json_path) return json_path_filter_to_query(tokenizers, *field, entry, e);
    if (e.type == FilterType::IsNull && entry.is_fast()) {
      return must_all_but(std::make_unique<ExistsQuery>(e.field, true));
    }
    return none();
  }
  // A path into a field that holds no JSON object: the SQL value is taken from the text (or number) the
  // field holds, which no term of the field answers for.
  if (e.json_path) return none();

  switch (e.type) {
    case FilterType::Equal:
    case FilterType::NotEqual: {
      if (!e.value) return fail(missing_value(e));
      auto exact = typed_filter_term(*field, kind, *e.value);
      if (!exact) return fail(std::move(exact.error()));
      if (!entry.is_indexed()) return none();
      if (kind == FieldKind::Text) {
        const bool long_raw = is_raw_indexed(entry) && is_long_raw_value(*field, e.value->text);
        if (e.type == FilterType::NotEqual) {
          if (!is_raw_indexed(entry)) return none();
          if (long_raw) {
            QueryPtr equal = long_raw_value_query(*field, entry, e.value->text);
            return equal ? must_all_but(std::move(equal)) : none();
          }
          return must_all_but(term_query(std::move(*exact)));
        }
        if (long_raw) return long_raw_value_query(*field, entry, e.value->text);
        return analyzed_conjunction(tokenizers, entry, e.value->text,
                                    [&](const std::string& token) { return Term::from_field_text(*field, token); });
      }
      if (e.type == FilterType::NotEqual) {
        if (kind == FieldKind::Date) return none();  // the index holds whole seconds only
        return must_all_but(terms_query(equality_terms(*field, kind, *exact)));
      }
      return terms_query(equality_terms(*field, kind, *exact));
    }
    case FilterType::GreaterThan:
    case FilterType::GreaterThanOrEqual:
    case FilterType::LessThan:
    case FilterType::LessThanOrEqual: {
      RangeAccumulator acc;
      if (auto st = filter_range_accumulate(acc, e); !st) return fail(std::move(st.error()));
      return range_query(schema, e.field, acc);
    }
    case FilterType::In: {
      if (!e.values) return fail(invalid("IN filter on '" + e.field + "' missing 'values'"));
      std::vector<Term> exact;
      for (const Value& v : *e.values) {
        auto t = typed_filter_term(*field, kind, v);
        if (!t) return fail(std::move(t.error()));
        exact.push_back(std::move(*t));
      }
      if (!entry.is_indexed()) return none();
      if (kind == FieldKind::Text && !is_raw_indexed(entry) && !e.values->empty()) {
        std::vector<QueryPtr> alternatives;
        for (const Value& v : *e.values) {
          QueryPtr q = analyzed_conjunction(tokenizers, entry, v.text,
                                            [&](const std::string& token) { return Term::from_field_text(*field, token); });
          if (!q) return none();
          alternatives.push_back(std::move(q));
        }
        return disjunction(std::move(alternatives));
      }
      std::vector<Term> terms;
      std::vector<QueryPtr> long_values;
      for (std::size_t i = 0; i < exact.size(); ++i) {
        if (kind == FieldKind::Text && is_long_raw_value(*field, (*e.values)[i].text)) {
          QueryPtr q = long_raw_value_query(*field, entry, (*e.values)[i].text);
          if (!q) return none();
          long_values.push_back(std::move(q));
          continue;
        }
        for (Term& u : equality_terms(*field, kind, exact[i])) terms.push_back(std::move(u));
      }
      QueryPtr set = std::make_unique<TermSetQuery>(std::move(terms));
      if (long_values.empty()) return set;
      long_values.push_back(std::move(set));
      return disjunction(std::move(long_values));
    }
    case FilterType::IsNull:
      if (!entry.is_fast()) return none();
      return must_all_but(std::make_unique<ExistsQuery>(e.field, false));
    case FilterType::IsNotNull:
      if (!exists_is_exact(entry)) return none();
      return QueryPtr(std::make_unique<ExistsQuery>(e.field, false));
    case FilterType::LikeTerm:
    case FilterType::LikeAllTerms:
    case FilterType::LikePrefix:
      if (auto error = like_value_error(e)) return fail(std::move(*error));
      return like_query(*field, entry, e.type, e.value->text);
    case FilterType::Or: break;
  }
  return none();
}

Result<std::unique_ptr<Query>> build_filter_query(const Schema& schema, const TokenizerManager& tokenizers,
                                                  std::string_view request) {
  auto descriptor = parse_filter_descriptor(request);
  if (!descriptor) return fail(std::move(descriptor.error()));
  // Per field, the first lower and the first upper bound become one range.
  std::unordered_map<std::string, RangeAccumulator> ranges;
  std::vector<std::string> range_order;
  std::vector<const FilterEntry*> others;
  for (const FilterEntry& e : descriptor->filters) {
    if (is_range_type(e.type) && !e.json_path) {
      auto [it, fresh] = ranges.try_emplace(e.field);
      if (fresh) range_order.push_back(e.field);
      std::optional<RangeSlot>& slot = is_lower(e.type) ? it->second.lower : it->second.upper;
      if (!slot) {
        if (auto st = filter_range_accumulate(it->second, e); !st) return fail(std::move(st.error()));
        continue;
      }
    }
    others.push_back(&e);
  }
  std::vector<QueryPtr> queries;
  for (const std::string& name : range_order) {
    auto q = range_query(schema, name, ranges.at(name));
    if (!q) return fail(std::move(q.error()));
    if (*q) queries.push_back(std::move(*q));
  }
  for (const FilterEntry* e : others) {
    auto q = filter_entry_to_query(schema, tokenizers, *e);
    if (!q) return fail(std::move(q.error()));
    if (*q) queries.push_back(std::move(*q));
  }
  if (queries.empty()) return all();
  return conjunction(std::move(queries));
}

}  // namespace quarrix::client
