/*
 * Runs query texts through the whole parser against one schema that has a field for each value
 * type and several that are limited on purpose. Most tests are tables of query text and expected
 * output, where the output is either the debug text of the logical tree or the error message.
 * Expected terms are built with the Term functions rather than written as literals, so the tables
 * do not depend on how a term prints. The last test feeds random text and checks only that parsing
 * ends in a tree or an error.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "quarrix/src/query/query_parser/query_parser.hpp"

namespace quarrix {
namespace {

// Field ids of the fixture schema, in order.
enum : std::uint32_t {
  // These numbers are used directly as Field ids, so their order must match the order of the add
  // calls in fixture_schema. A field put into the middle of only one of the two shifts every later
  // id.
  kTitle, kBody, kNoPos, kCount, kDelta, kRatio, kFlag, kWhen, kTag, kBlob, kIp, kAttrs, kFastOnly, kUnindexed,
  kBadTok, kFastText,
};

TextOptions text_options(RecordOption record, std::string tokenizer = "default") {
  TextOptions o;
  o.indexing = TextFieldIndexing{record, true, std::move(tokenizer)};
  return o;
}

Schema fixture_schema() {
  SchemaBuilder b;
  const NumericOptions indexed{.indexed = true};
  // A lambda, because ASSERT_TRUE returns without a value on failure and so cannot stand in a
  // function that returns a Schema.
  auto add = [&](plat::Result<FieldEntry> e) { ASSERT_TRUE(b.add_field(std::move(*e)).has_value()); };
  add(FieldEntry::new_text("title", text_options(RecordOption::WithFreqsAndPositions)));
  add(FieldEntry::new_text("body", text_options(RecordOption::WithFreqsAndPositions)));
  // Keeps frequencies but no positions: single words work on this field, while a phrase is
  // refused.
  add(FieldEntry::new_text("nopos", text_options(RecordOption::WithFreqs)));
  add(FieldEntry::new_u64("count", indexed));
  add(FieldEntry::new_i64("delta", indexed));
  add(FieldEntry::new_f64("ratio", indexed));
  add(FieldEntry::new_bool("flag", indexed));
  add(FieldEntry::new_date("when", DateOptions{.indexed = true}));
  add(FieldEntry::new_facet("tag", FacetOptions{}));
  add(FieldEntry::new_bytes("blob", BytesOptions{.indexed = true}));
  add(FieldEntry::new_ip_addr("ip", IpAddrOptions{.indexed = true}));
  JsonObjectOptions json;
  json.indexing = TextFieldIndexing{RecordOption::WithFreqsAndPositions, true, "default"};
  add(FieldEntry::new_json("attrs", json));
  // A fast field without an index: a range on it is accepted, but an exact value is refused as not
  // indexed.
  add(FieldEntry::new_u64("fastonly", NumericOptions{.fast = true}));
  // Neither indexed nor fast, so both exact values and ranges are refused.
  add(FieldEntry::new_u64("unindexed", NumericOptions{}));
  // The default manager has no tokenizer of this name. The schema accepts the field all the same,
  // and the error comes only when a query has to analyze text for it.
  add(FieldEntry::new_text("badtok", text_options(RecordOption::Basic, "nope")));
  // Fast text without an index. Unlike the fast number above, it does not accept a range.
  TextOptions fast_text;
  fast_text.fast = FastFieldTextOptions::is_enabled(true);
  add(FieldEntry::new_text("fasttext", fast_text));
  return std::move(b).build();
}

QueryParser parser_with_defaults(std::vector<Field> defaults) {
  return QueryParser(fixture_schema(), std::move(defaults), TokenizerManager::with_default_tokenizers());
}

// Prints the tree just as parse_logical returns it, neither flattened nor trimmed, so the tables
// show the nesting that the parser builds.
std::string outcome(const QueryParser& parser, std::string_view query) {
  auto r = parser.parse_logical(query);
  if (!r) return "ERR " + r.error().text();
  return to_debug_string(*r);
}

// Term texts as the logical tree shows them.
std::string text(std::uint32_t f, const char* w) { return Term::from_field_text(Field(f), w).to_string(); }
std::string u64(std::uint32_t f, std::uint64_t v) { return Term::from_field_u64(Field(f), v).to_string(); }
// Used for expected values only: the table passes whole seconds for an exact date and milliseconds
// for a range bound.
std::string date(const char* rfc3339) {
  return Term::from_field_date(Field(kWhen), *DateTime::from_utc(*plat::parse_rfc3339(rfc3339))).to_string();
}
// Builds a JSON text term by hand: the prefix of field and path, then an s, then the bytes of the
// word. This keeps the expected value independent of the parser's own conversion.
std::string json_text(const char* path, const char* w) {
  Term t = Term::json_prefix(Field(kAttrs), path, false);
  const std::string tail = std::string("s") + w;
  t.append_bytes(std::span(reinterpret_cast<const std::uint8_t*>(tail.data()), tail.size()));
  return t.to_string();
}

struct Case {
  std::string query;
  std::string expected;
};

const std::string kBoostTooLarge = "Unsupported query: Boost too large: a boost is at most 3.4028235e38";

TEST(QueryParser, OutputsPerFieldType) {
  const auto parser = parser_with_defaults({Field(kTitle), Field(kBody)});
  Ipv6Addr mapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 10, 0, 0, 1};
  // Notable rows: a slop of 300 is harmless on "wolf", since a single token becomes a plain term.
  // A boost of 1.00000001 rounds to 1 as a float and leaves no node, while one too small for a
  // float becomes 0 and keeps its node. An exact date drops its milliseconds, but a range bound
  // keeps them. A JSON value that reads as a number is searched both as number and as text, while
  // each range bound becomes one term, so [3 TO big] mixes the two. A range open at both ends
  // yields the empty list.
  const std::vector<Case> cases = {
      // Text: analyzed, single terms and phrases.
      {"title:Wolf", text(kTitle, "wolf")},
      {"title:\"Big wolf\"~2",
       "Phrase([(0, " + text(kTitle, "big") + "), (1, " + text(kTitle, "wolf") + ")], slop=2, prefix=false)"},
      {"title:\"big wolf\"*",
       "Phrase([(0, " + text(kTitle, "big") + "), (1, " + text(kTitle, "wolf") + ")], slop=0, prefix=true)"},
      {"title:\"big wolf\"~255",
       "Phrase([(0, " + text(kTitle, "big") + "), (1, " + text(kTitle, "wolf") + ")], slop=255, prefix=false)"},
      {"title:\"wolf\"~300", text(kTitle, "wolf")},
      {"title:\"...\"", "()"},
      {"nopos:wolf", text(kNoPos, "wolf")},
      {"hello world", "(?(?" + text(kTitle, "hello") + " ?" + text(kBody, "hello") + ") ?(?" + text(kTitle, "world") +
                          " ?" + text(kBody, "world") + "))"},
      {"title:a^2", "(" + text(kTitle, "a") + ")^2"},
      {"title:a^1.00000001", text(kTitle, "a")},
      {"title:a^340282340000000000000000000000000000000", "(" + text(kTitle, "a") + ")^3.40282e+38"},
      {"title:a^0.0000000000000000000000000000000000000000000001", "(" + text(kTitle, "a") + ")^0"},
      // Numbers, booleans, dates, facets, bytes, addresses.
      {"count:+5", u64(kCount, 5)},
      {"delta:-5", Term::from_field_i64(Field(kDelta), -5).to_string()},
      {"ratio:1.5", Term::from_field_f64(Field(kRatio), 1.5).to_string()},
      {"flag:true", Term::from_field_bool(Field(kFlag), true).to_string()},
      {"when:\"2024-01-02T03:04:05.678Z\"", date("2024-01-02T03:04:05Z")},
      {"when:\"2024-01-02T04:04:05+01:00\"", date("2024-01-02T03:04:05Z")},
      {"when:[2024-01-02T03:04:05.678Z TO *]", "Range(Included(" + date("2024-01-02T03:04:05.678Z") + "), Unbounded)"},
      {"tag:/books/sf", Term::from_facet(Field(kTag), *Facet::from_text("/books/sf")).to_string()},
      {"blob:aGVsbG8=", Term::from_field_bytes(Field(kBlob), std::vector<std::uint8_t>{'h', 'e', 'l', 'l', 'o'}).to_string()},
      {"ip:10.0.0.1", Term::from_field_ip_addr(Field(kIp), mapped).to_string()},
      // JSON: typed value and text, paths, phrases without the user's slop.
      {"attrs.color:red", json_text("color", "red")},
      {"attrs.size:12", "(?" + json_term_with_typed_value(Term::json_prefix(Field(kAttrs), "size", false), "12", true)->to_string() +
                            " ?" + json_text("size", "12") + ")"},
      {"attrs.note:\"big wolf\"~4",
       "Phrase([(0, " + json_text("note", "big") + "), (1, " + json_text("note", "wolf") + ")], slop=0, prefix=false)"},
      // Ranges and sets.
      {"count:[1 TO 5}", "Range(Included(" + u64(kCount, 1) + "), Excluded(" + u64(kCount, 5) + "))"},
      {"count:>=7", "Range(Included(" + u64(kCount, 7) + "), Unbounded)"},
      {"fastonly:[1 TO *]", "Range(Included(" + u64(kFastOnly, 1) + "), Unbounded)"},
      {"title:[* TO *]", "()"},
      {"title:[Apple TO pear]", "Range(Included(" + text(kTitle, "apple") + "), Included(" + text(kTitle, "pear") + "))"},
      {"attrs.size:[3 TO big]", "Range(Included(" + json_term_with_typed_value(Term::json_prefix(Field(kAttrs), "size", false), "3", false)->to_string() +
                                    "), Included(" + json_text("size", "big") + "))"},
      {"count: IN [3 1]", "Set([" + u64(kCount, 3) + ", " + u64(kCount, 1) + "])"},
      {"count: IN []", "Set([])"},
      // Negation beside something positive.
      {"a -title:b", "(?(?" + text(kTitle, "a") + " ?" + text(kBody, "a") + ") -" + text(kTitle, "b") + ")"},
      {"title:a AND NOT title:b", "(+" + text(kTitle, "a") + " +(-" + text(kTitle, "b") + "))"},
      {"*", "All"},
      {"   ", "()"},
  };
  // EXPECT rather than ASSERT, so one run reports every failing row, each with its query.
  for (const auto& c : cases) EXPECT_EQ(outcome(parser, c.query), c.expected) << "query: " << c.query;
}

TEST(QueryParser, Errors) {
  const auto parser = parser_with_defaults({Field(kTitle), Field(kBody)});
  // A syntax error quotes the query as typed, with its leading spaces. A minus on the unsigned
  // count is an invalid digit, while the signed delta reports an overflow. The prefix phrase needs
  // two terms, so "wolf"* fails where "wolf"~300 passes. A range bound on text must give exactly
  // one token: a-b gives two and ... gives none. One bad element fails a whole set. The year 3000
  // is well formed but gets the same error as unreadable text.
  const std::vector<Case> cases = {
      {"a AND", "Syntax Error: a AND"},
      {"  (a", "Syntax Error:   (a"},
      {"-a", "Invalid query: Only excluding terms given"},
      {"NOT a", "Invalid query: Only excluding terms given"},
      {"-a -b", "Invalid query: Only excluding terms given"},
      {"(-a)^2", "Invalid query: Only excluding terms given"},
      {"nopos:\"big wolf\"", "The field 'nopos' does not have positions indexed"},
      {"title:\"wolf\"*", "The phrase '\"wolf\"' does not produce at least two terms using the tokenizer '\"default\"'"},
      {"title:\"big wolf\"~256", "Unsupported query: Phrase slop 256 is above the largest supported slop, 255."},
      {"title:\"big wolf\"~4294967295", "Unsupported query: Phrase slop 4294967295 is above the largest supported slop, 255."},
      {"count:abc", "Expected a valid integer: 'ParseIntError { kind: InvalidDigit }'"},
      {"count:-5", "Expected a valid integer: 'ParseIntError { kind: InvalidDigit }'"},
      {"count:99999999999999999999", "Expected a valid integer: 'ParseIntError { kind: PosOverflow }'"},
      {"count:''", "Expected a valid integer: 'ParseIntError { kind: Empty }'"},
      {"delta:-9223372036854775809", "Expected a valid integer: 'ParseIntError { kind: NegOverflow }'"},
      {"ratio:abc", "Expected a valid float: 'ParseFloatError { kind: Invalid }'"},
      {"ratio:\"\"", "Expected a valid float: 'ParseFloatError { kind: Empty }'"},
      {"flag:yes", "Expected a bool value: 'ParseBoolError'"},
      {"when:yesterday", "The date field has an invalid format"},
      {"when:\"3000-01-01T00:00:00Z\"", "The date field has an invalid format"},
      {"tag:books", "The facet field is malformed: Failed to parse the facet string: 'books'"},
      {"blob:a", "Expected base64: 'InvalidLength(1)'"},
      {"ip:10.0.0.1x", "The ip field is malformed: invalid IP address syntax"},
      {"nosuchfield:x", "Field does not exist: 'nosuchfield'"},
      {"title.sub:x", "Field does not exist: 'title.sub'"},
      {"unindexed:5", "The field 'unindexed' is not declared as indexed"},
      {"fastonly:5", "The field 'fastonly' is not declared as indexed"},
      {"unindexed:[1 TO 2]", "The field 'unindexed' is not declared as indexed"},
      {"fasttext:[a TO b]", "The field 'fasttext' is not declared as indexed"},
      {"count.x:[1 TO 2]", "Unsupported query: Json path is not supported for field count"},
      {"badtok:x", "The tokenizer '\"nope\"' for the field '\"badtok\"' is unknown"},
      {"title:[a-b TO z]", "Unsupported query: Range query boundary cannot have multiple tokens: a-b [" + text(kTitle, "a") +
                               ", " + text(kTitle, "b") + "]."},
      {"title:[... TO z]", "Unsupported query: Range query boundary cannot have multiple tokens: ... []."},
      {"count:[x TO 5]", "Expected a valid integer: 'ParseIntError { kind: InvalidDigit }'"},
      {"count: IN [1 x 2]", "Expected a valid integer: 'ParseIntError { kind: InvalidDigit }'"},
      {"nosuch: IN [1]", "Field does not exist: 'nosuch'"},
      {"IN [1]", "Unsupported query: Range query need to target a specific field."},
      {"[1 TO 2]", "Unsupported query: Range query need to target a specific field."},
      {"title:*", "Unsupported query: Range query need to target a specific field."},
      {"title:/ab.*/", "Unsupported query: Regex queries are not allowed."},
      // A boost beyond the largest 32-bit float would make scores infinite (and not a number under a
      // boost of 0); beyond the largest double the grammar reads it as infinite.
      {"title:a^340282360000000000000000000000000000000", kBoostTooLarge},
      {"(title:a^0)^1000000000000000000000000000000000000000", kBoostTooLarge},
      {"title:a^1" + std::string(400, '0'), kBoostTooLarge},
      // The first error in text order wins.
      {"count:x flag:y", "Expected a valid integer: 'ParseIntError { kind: InvalidDigit }'"},
      {"flag:y count:x", "Expected a bool value: 'ParseBoolError'"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(parser, c.query), "ERR " + c.expected) << "query: " << c.query;

  // A JSON path holding the end-of-path byte has no term.
  using namespace std::string_literals;
  // The s suffix keeps the NUL and what follows it; converted from a plain literal, the string
  // would end at the NUL. Both an exact value and a range are tried, since they build their terms
  // in different methods.
  for (const std::string& q : {"attrs.a\0b:x"s, "attrs.a\0b:[1 TO 2]"s}) {
    EXPECT_EQ(outcome(parser, q), "ERR Unsupported query: Json path of field attrs cannot contain a NUL character");
  }
}

TEST(QueryParser, TargetsAndDefaults) {
  // A word tried on a u64 and a text field costs nothing where it does not convert.
  const auto mixed = parser_with_defaults({Field(kCount), Field(kTitle)});
  // The failure on count is dropped because title accepts the word, and the single remaining
  // target needs no list around it.
  EXPECT_EQ(outcome(mixed, "abc"), text(kTitle, "abc"));
  // 12 converts for both fields, so the two terms stand side by side as Should clauses.
  EXPECT_EQ(outcome(mixed, "12"), "(?" + u64(kCount, 12) + " ?" + text(kTitle, "12") + ")");
  // With no other field to accept the word, the conversion error becomes the result.
  EXPECT_EQ(outcome(parser_with_defaults({Field(kCount)}), "abc"),
            "ERR Expected a valid integer: 'ParseIntError { kind: InvalidDigit }'");
  EXPECT_EQ(outcome(parser_with_defaults({}), "abc"), "ERR No default field declared and no field specified in query");

  // An unknown field name becomes a path inside a default JSON field.
  const auto json_default = parser_with_defaults({Field(kAttrs)});
  // The schema has no field called color, so the name is read as a path in attrs. Where no default
  // field is a JSON field, an unknown name is an error, as the table of errors shows.
  EXPECT_EQ(outcome(json_default, "color:red"), json_text("color", "red"));

  // The index's own parser searches its indexed text fields, Should by default.
  const auto for_index = QueryParser::for_index(fixture_schema(), TokenizerManager::with_default_tokenizers());
  // fasttext is left out because it is not indexed, and attrs because it is not a text field.
  // badtok is included although its tokenizer is unknown, and nopos although it has no positions.
  EXPECT_EQ(for_index.default_fields(), (std::vector<Field>{Field(kTitle), Field(kBody), Field(kNoPos), Field(kBadTok)}));
  EXPECT_EQ(for_index.default_occurrence(), Occurrence::Should);

  auto conj = parser_with_defaults({Field(kTitle)});
  conj.set_conjunction_by_default(true);
  conj.set_field_boost(Field(kTitle), 3.0f);
  // The boost wraps each term inside its clause, so the Must stays on the outside and applies to
  // the boosted term.
  EXPECT_EQ(outcome(conj, "a b"), "(+(" + text(kTitle, "a") + ")^3 +(" + text(kTitle, "b") + ")^3)");
}

TEST(QueryParser, RegexLeaves) {
  auto parser = parser_with_defaults({Field(kTitle)});
  // Regular expressions are off until this call; the same query is refused in the table of errors.
  parser.allow_regexes();
  auto ok = parser.parse_logical("title:/ab.*/");
  ASSERT_TRUE(ok.has_value());
  const auto& literal = std::get<RegexLiteral>(ok->as_leaf()->literal);
  EXPECT_EQ(literal.field, Field(kTitle));
  EXPECT_EQ(literal.pattern, "ab.*");
  ASSERT_NE(literal.automaton, nullptr);
  // The pattern has to match the whole term, not a part of it: xab contains ab but is refused
  // because of its first letter.
  EXPECT_TRUE(literal.automaton->is_match("abc"));
  EXPECT_FALSE(literal.automaton->is_match("xab"));
  // The field is settled before the pattern is compiled, so the first five rows fail on their
  // field although the pattern ab is valid. The last row takes its expected reason from
  // compile_regex, which keeps the wording of the regex library out of the test.
  const std::vector<Case> refused = {
      {"/ab/", "Unsupported query: Regex query need to target a specific field."},
      {"nosuch:/ab/", "Field does not exist: 'nosuch'"},
      {"attrs.k:/ab/", "Unsupported query: Regex query does not support json paths."},
      {"attrs:/ab/", "Unsupported query: Regex query only supported on text fields"},
      {"count:/ab/", "Unsupported query: Regex query only supported on text fields"},
      {"title:/(/", "Unsupported query: Invalid regex: " + compile_regex("(").error()},
  };
  for (const auto& c : refused) EXPECT_EQ(outcome(parser, c.query), "ERR " + c.expected) << "query: " << c.query;
}

// Random query texts over field names, values and the grammar's characters: every text ends in a
// logical tree or a QueryParseError, never in a crash or an exception.
TEST(QueryParser, RandomTextsAlwaysEndInATreeOrAnError) {
  // With text, number and JSON defaults, a word without a field name is tried in three different
  // ways.
  auto parser = parser_with_defaults({Field(kTitle), Field(kCount), Field(kAttrs)});
  parser.allow_regexes();
  // Besides names and values there are unpaired brackets and quotes, a lone escape character, a
  // Unicode space of three bytes and a UTF-8 lead byte with nothing after it, so broken syntax and
  // broken encoding both come up.
  const std::vector<std::string> pieces = {
      "title:", "count:", "delta:", "ratio:", "flag:", "when:", "tag:", "blob:", "ip:", "attrs.", "attrs:", "nopos:",
      "badtok:", "fastonly:", "x.", "a", "wolf", "12", "-3", "1.5", "true", "/a", "::1", "2024-01-02T03:04:05Z", " ",
      "(", ")", "[", "]", "{", "}", "\"", "'", "\\", "-", "+", "^2", "*", "~300", "/", ":", "AND ", "OR ", "NOT ",
      "IN ", " TO ", ">=", "=", "\xe2\x80\x83", "\xc3", "\x00"};
  // --gtest_shuffle --gtest_random_seed=N walks other texts; the default run is always the same.
  std::mt19937 rng(110 + ::testing::UnitTest::GetInstance()->random_seed());
  int trees = 0;
  for (int round = 0; round < 30000; ++round) {
    std::string q;
    // Between 1 and 12 pieces: short enough that a fair share of the texts still parses.
    const int n = 1 + static_cast<int>(rng() % 12);
    for (int i = 0; i < n; ++i) q += pieces[rng() % pieces.size()];
    // Declared outside the macro, which runs its statement in a block of its own, so the result
    // can be read afterwards. The date error is only a starting value that the assignment
    // replaces.
    tl::expected<LogicalAst, QueryParseError> r = tl::unexpected(QueryParseError::bad_date());
    ASSERT_NO_THROW(r = parser.parse_logical(q)) << q;
    if (r) {
      // A tree that parsed is also flattened and printed, so those two passes meet the odd shapes
      // as well.
      ++trees;
      (void)to_debug_string(flatten_logical_ast(*r));
    } else {
      EXPECT_FALSE(r.error().text().empty());
    }
  }
  // Guards the test itself: if nearly all texts were refused, the conversion of leaves would
  // hardly be exercised.
  EXPECT_GT(trees, 1000);
  // A second run with raw bytes, up to 47 of them, including NUL and invalid UTF-8, which reaches
  // inputs that the pieces cannot form.
  for (int round = 0; round < 5000; ++round) {
    std::string bytes(rng() % 48, '\0');
    // The cast keeps the low 8 bits of the random number, so every byte value can occur.
    for (auto& b : bytes) b = static_cast<char>(rng());
    // Only the absence of an exception counts here; almost any outcome is possible for such bytes,
    // so the result is dropped.
    ASSERT_NO_THROW((void)parser.parse_logical(bytes));
  }
}

}  // namespace
}  // namespace quarrix
