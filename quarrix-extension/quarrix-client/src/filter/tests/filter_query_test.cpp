// Filter requests to engine queries: request decoding, error texts, the shapes of the queries built,
// and the bytes of terms.

#include <gtest/gtest.h>

#include "quarrix-extension/quarrix-client/src/filter/filter_query.hpp"
#include "quarrix-extension/quarrix-client/src/filter/filter_terms.hpp"

namespace quarrix::client {
namespace {

// Pins down what filter requests turn into by comparing printed queries, error texts and term
// bytes with literals; no index is written or searched. The schema has fields of different types
// and options, and the fixture builds queries against it with the default tokenizers. Field
// numbers in the expected strings are positions in that schema, so the order in which fields are
// added is part of each expectation.
TextFieldIndexing indexed_with(std::string tokenizer) {
  return TextFieldIndexing{RecordOption::Basic, true, std::move(tokenizer)};
}

// 0 title (text, default), 1 tag (text, raw, fast), 2 size (u64), 3 delta (i64, indexed only),
// 4 ratio (f64), 5 flag (bool), 6 at (date), 7 doc (JSON, raw), 8 cat (facet), 9 blob (bytes),
// 10 plain (i64, neither indexed nor fast), 11 words (text, whitespace)
Schema test_schema() {
  SchemaBuilder b;
  TextOptions title;
  title.indexing = indexed_with("default");
  TextOptions tag;
  tag.indexing = indexed_with("raw");
  tag.fast = FastFieldTextOptions::is_enabled(true);
  const NumericOptions fast_indexed{true, false, true, false, false};
  JsonObjectOptions doc;
  doc.indexing = indexed_with("raw");
  doc.fast = FastFieldTextOptions::is_enabled(true);
  TextOptions words;
  words.indexing = indexed_with("whitespace");
  // Fields are numbered in the order added: tag prints as field=1 and size as field=2. A field put
  // in between would shift the numbers in the expected strings, so new ones belong at the end.
  EXPECT_TRUE(b.add_field(*FieldEntry::new_text("title", title)));
  EXPECT_TRUE(b.add_field(*FieldEntry::new_text("tag", tag)));
  EXPECT_TRUE(b.add_field(*FieldEntry::new_u64("size", fast_indexed)));
  // Indexed but without a fast column, so `exists` on it cannot be decided and becomes AllQuery.
  EXPECT_TRUE(b.add_field(*FieldEntry::new_i64("delta", NumericOptions{true, false, false, false, false})));
  EXPECT_TRUE(b.add_field(*FieldEntry::new_f64("ratio", fast_indexed)));
  EXPECT_TRUE(b.add_field(*FieldEntry::new_bool("flag", fast_indexed)));
  EXPECT_TRUE(b.add_field(*FieldEntry::new_date("at", DateOptions{true, false, true, false, DatePrecision::Nanoseconds})));
  EXPECT_TRUE(b.add_field(*FieldEntry::new_json("doc", doc)));
  // The facet field and the bytes field below serve the error cases: filtering by value on either
  // type is refused.
  EXPECT_TRUE(b.add_field(*FieldEntry::new_facet("cat", FacetOptions{})));
  EXPECT_TRUE(b.add_field(*FieldEntry::new_bytes("blob", BytesOptions{true, false, true, false})));
  // Default options give the index nothing to search, so even equality on this field becomes
  // AllQuery.
  EXPECT_TRUE(b.add_field(*FieldEntry::new_i64("plain", NumericOptions{})));
  EXPECT_TRUE(b.add_field(*FieldEntry::new_text("words", words)));
  return std::move(b).build();
}

class FilterQueryTest : public ::testing::Test {
 protected:
  // Takes the entries of the filters array without its brackets, separated by commas; an empty
  // string gives an empty array.
  Result<std::unique_ptr<Query>> build(std::string_view filters) {
    return build_filter_query(schema_, tokenizers_, "{\"filters\":[" + std::string(filters) + "]}");
  }
  // Turns a failed build into text as well, so a mismatch shows the error in the comparison
  // instead of reading a query that is not there.
  std::string shape(std::string_view filters) {
    auto q = build(filters);
    if (!q) return "error: " + q.error().text();
    return (*q)->fmt();
  }

  Schema schema_ = test_schema();
  TokenizerManager tokenizers_ = TokenizerManager::with_default_tokenizers();
};

// Texts are compared in full, positions included. Columns count from 1: in {"filters":[]} x the
// stray x is character 16. Requests are therefore given whole here and not through build().
TEST_F(FilterQueryTest, ErrorTexts) {
  struct Case { std::string request; std::string want; };
  // The first case has two faults and expects the earlier entry's error, so entries are checked in
  // order. A null value counts as missing. Numbers are judged by type and range:
  // 9223372036854775808 is one more than an i64 holds, and 5.0 is refused as a timestamp because
  // it is not written as an integer.
  const Case cases[] = {
      {R"({"filters":[{"field":"size","type":"greater_than"},{"field":"nope","type":"equal","value":1}]})",
       "range filter on 'size' missing 'value'"},
      {R"({"filters":[{"field":"size","type":"equal","value":null}]})", "Equal filter on 'size' missing 'value'"},
      {R"({"filters":[{"field":"nope","type":"exists"}]})", "unknown field 'nope'"},
      {R"({"filters":[{"field":"size","type":"in"}]})", "IN filter on 'size' missing 'values'"},
      {R"({"filters":[{"field":"size","type":"or"}]})", "OR filter missing 'filters' array"},
      {R"({"filters":[{"field":"size","type":"or","filters":[{"field":"x","type":"is_null"}]}]})",
       "unknown field 'x'"},
      {R"({"filters":[{"field":"tag","type":"like_term","value":5}]})", "like_term value must be a string"},
      {R"({"filters":[{"field":"tag","type":"like_all_terms","value":true}]})", "like_all_terms value must be a string"},
      {R"({"filters":[{"field":"tag","type":"like_prefix","value":[]}]})", "like_prefix value must be a string"},
      {R"({"filters":[{"field":"size","type":"equal","value":-1}]})", "expected u64, got -1"},
      {R"({"filters":[{"field":"size","type":"equal","value":1.5}]})", "expected u64, got 1.5"},
      {R"({"filters":[{"field":"size","type":"equal","value":"1"}]})", "expected u64, got \"1\""},
      {R"({"filters":[{"field":"size","type":"in","values":[1,"a"]}]})", "expected u64, got \"a\""},
      {R"({"filters":[{"field":"delta","type":"equal","value":9223372036854775808}]})",
       "expected i64, got 9223372036854775808"},
      {R"({"filters":[{"field":"at","type":"less_than","value":5.0}]})", "expected i64 timestamp, got 5.0"},
      {R"({"filters":[{"field":"flag","type":"equal","value":1}]})", "expected bool, got 1"},
      {R"({"filters":[{"field":"ratio","type":"equal","value":"x"}]})", "expected f64, got \"x\""},
      {R"({"filters":[{"field":"title","type":"not_equal","value":{"a":1}}]})", "expected string, got {\"a\":1}"},
      {R"({"filters":[{"field":"cat","type":"equal","value":"/a"}]})", "unsupported field type for filtering"},
      {R"({"filters":[{"field":"blob","type":"in","values":["AA=="]}]})", "unsupported field type for filtering"},
      {R"({"filters":[{"field":"doc","type":"greater_than","value":1}]})", "unsupported field type for filtering"},
      {R"({"filters":[{"field":"doc","type":"greater_than","json_path":["a"]}]})",
       "GreaterThan filter on 'doc' missing 'value'"},
      {R"({"filters":[{"field":"doc","type":"in","json_path":["a"],"values":[1,null]}]})",
       "unsupported value type for JSON path filter: null"},
      {R"({"filters":[{"field":"doc","type":"equal","json_path":["a"],"value":[1,{"b":"c"}]}]})",
       "unsupported value type for JSON path filter: [1,{\"b\":\"c\"}]"},
      {R"({"filters":[{"field":"size","type":"between","value":1}]})",
       "invalid filter JSON: unknown variant `between`, expected one of `equal`, `not_equal`, `greater_than`, "
       "`greater_than_or_equal`, `less_than`, `less_than_or_equal`, `in`, `is_null`, `is_not_null`, `exists`, "
       "`like_term`, `like_all_terms`, `like_prefix`, `or` at line 1 column 44"},
      {R"({"filters":[{"field":"a","field":"b","type":"exists"}]})",
       "invalid filter JSON: duplicate field `field` at line 1 column 32"},
      {R"({"filters":[{"type":"exists"}]})", "invalid filter JSON: missing field `field` at line 1 column 29"},
      {R"({"filters":[["size","exists"]]})",
       "invalid filter JSON: invalid length 2, expected struct FilterEntry with 6 elements at line 1 column 29"},
      {R"({"limit":3})", "invalid filter JSON: missing field `filters` at line 1 column 11"},
      {R"({"filters":[]} x)", "invalid filter JSON: trailing characters at line 1 column 16"},
  };
  for (const auto& c : cases) {
    auto q = build_filter_query(schema_, tokenizers_, c.request);
    // Has to stop the test on success, since the next line reads the error.
    ASSERT_FALSE(q) << c.request;
    // `want` holds only the inner message; the wrapper common to all of these errors is added
    // here.
    EXPECT_EQ(q.error().text(), "An invalid argument was passed: '" + c.want + "'") << c.request;
  }
}

// An entry may be an object or an array of six elements by position, with the value third and the
// list of values fourth. The type may be a plain name or an object with the name as its key.
TEST_F(FilterQueryTest, RequestDecoding) {
  auto d = parse_filter_descriptor(
      R"({"filters":[["tag",{"equal":null},"x",null,null,null],{"field":"size","type":"exists","other":1}],)"
      R"("limit":10,"count_only":true})");
  ASSERT_TRUE(d) << d.error().text();
  ASSERT_EQ(d->filters.size(), 2u);
  EXPECT_EQ(d->filters[0].type, FilterType::Equal);
  // The parsed value holds the string's content without its JSON quotes.
  EXPECT_EQ(d->filters[0].value->text, "x");
  EXPECT_FALSE(d->filters[0].values);
  // `exists` is decoded to the same type as `is_not_null`, so later steps need no case for it. The
  // unknown key `other` in this entry is ignored.
  EXPECT_EQ(d->filters[1].type, FilterType::IsNotNull);
  EXPECT_EQ(d->limit, 10u);
  EXPECT_EQ(d->count_only, true);
}

// AllQuery in an expectation means that the index cannot decide the filter and lets every document
// through. A filter may widen the result in this way, but must not lose a matching row.
TEST_F(FilterQueryTest, QueryShapes) {
  // `filters` goes through shape(), so it holds only the array's entries, and `want` is the
  // complete printed query.
  struct Case { std::string filters; std::string want; };
  // Two ranges on one field merge into one RangeQuery. For at, bounds widen to whole seconds and
  // become inclusive: above 1.5 s starts at second 1, below 2.5 s ends at second 3. Equality with
  // 0 on ratio needs two terms, since -0.0 and 0.0 have different bits. A value such as "..."
  // yields no tokens, which leaves nothing to require.
  const Case cases[] = {
      {"", "AllQuery"},
      // a raw field: the value is one exact term
      {R"({"field":"tag","type":"equal","value":"Hello World"})",
       "TermQuery(Term(field=1, type=Str, \"Hello World\"))"},
      // a tokenized field: the conjunction of the value's own tokens
      {R"({"field":"title","type":"equal","value":"Hello, World"})",
       "BooleanQuery { subqueries: [(Must, TermQuery(Term(field=0, type=Str, \"hello\"))), "
       "(Must, TermQuery(Term(field=0, type=Str, \"world\")))], minimum_number_should_match: 0 }"},
      {R"({"field":"title","type":"equal","value":"..."})", "AllQuery"},
      {R"({"field":"title","type":"not_equal","value":"x"})", "AllQuery"},
      {R"({"field":"title","type":"less_than","value":"x"})", "AllQuery"},
      {R"({"field":"plain","type":"equal","value":3})", "AllQuery"},
      {R"({"field":"plain","type":"greater_than","value":3})", "AllQuery"},
      {R"({"field":"size","type":"greater_than_or_equal","value":10},{"field":"size","type":"less_than","value":20})",
       "RangeQuery { bounds: BoundsRange { lower_bound: Included(Term(field=2, type=U64, 10)), "
       "upper_bound: Excluded(Term(field=2, type=U64, 20)) } }"},
      // the index holds whole seconds of a date
      {R"({"field":"at","type":"equal","value":1500000000})",
       "TermQuery(Term(field=6, type=Date, 1970-01-01T00:00:01Z))"},
      {R"({"field":"at","type":"not_equal","value":1000000000})", "AllQuery"},
      {R"({"field":"at","type":"greater_than","value":1500000000},{"field":"at","type":"less_than","value":2500000000})",
       "RangeQuery { bounds: BoundsRange { lower_bound: Included(Term(field=6, type=Date, 1970-01-01T00:00:01Z)), "
       "upper_bound: Included(Term(field=6, type=Date, 1970-01-01T00:00:03Z)) } }"},
      // a lower bound in the first (partial) second of the instants restricts nothing
      {R"({"field":"at","type":"greater_than_or_equal","value":-9223372036854775000})", "AllQuery"},
      {R"({"field":"at","type":"greater_than","value":-9223372036854775000},{"field":"at","type":"less_than","value":0})",
       "RangeQuery { bounds: BoundsRange { lower_bound: Unbounded, upper_bound: Included(Term(field=6, type=Date, "
       "1970-01-01T00:00:00Z)) } }"},
      // a float range open above also takes the NaNs with their sign bit set, ordered below -inf
      {R"({"field":"ratio","type":"greater_than","value":0.5})",
       "BooleanQuery { subqueries: [(Should, RangeQuery { bounds: BoundsRange { lower_bound: "
       "Excluded(Term(field=4, type=F64, 0.5)), upper_bound: Unbounded } }), (Should, RangeQuery { bounds: "
       "BoundsRange { lower_bound: Unbounded, upper_bound: Excluded(Term(field=4, type=F64, -inf)) } })], "
       "minimum_number_should_match: 1 }"},
      {R"({"field":"ratio","type":"greater_than","value":0.5},{"field":"ratio","type":"less_than","value":2})",
       "RangeQuery { bounds: BoundsRange { lower_bound: Excluded(Term(field=4, type=F64, 0.5)), "
       "upper_bound: Excluded(Term(field=4, type=F64, 2.0)) } }"},
      {R"({"field":"ratio","type":"equal","value":0})",
       "TermSetQuery { terms_map: {Field(4): [Term(field=4, type=F64, -0.0), Term(field=4, type=F64, 0.0)]} }"},
      {R"({"field":"flag","type":"is_null"})",
       "BooleanQuery { subqueries: [(Must, AllQuery), (MustNot, ExistsQuery { field_name: \"flag\", "
       "json_subpaths: false })], minimum_number_should_match: 0 }"},
      {R"({"field":"delta","type":"exists"})", "AllQuery"},
      {R"({"field":"doc","type":"exists"})", "AllQuery"},
      {R"({"field":"doc","type":"is_null","json_path":["a"]})", "AllQuery"},
      {R"({"field":"doc","type":"less_than","value":"b","json_path":["a"]})", "AllQuery"},
      {R"({"field":"doc","type":"like_term","value":"b","json_path":["a"]})", "AllQuery"},
      // a path into a text or number field: the SQL value comes from JSON text no term holds
      {R"({"field":"tag","type":"equal","value":"bob","json_path":["user"]})", "AllQuery"},
      {R"({"field":"tag","type":"greater_than","value":5,"json_path":["n"]})", "AllQuery"},
      {R"({"field":"tag","type":"like_prefix","value":"b","json_path":["user"]})", "AllQuery"},
      {R"({"field":"size","type":"in","values":["x"],"json_path":["n"]})", "AllQuery"},
      {R"({"field":"title","type":"like_term","value":"err"})", "AllQuery"},
      {R"({"field":"tag","type":"like_prefix","value":"a.b*c("})",
       "RegexQuery { regex: Regex { pattern: \"(?s)a\\\\.b\\\\*c\\\\(.*\", states: 25 }, field: Field(1) }"},
      {R"({"field":"words","type":"like_term","value":"two words"})", "AllQuery"},
      {R"({"field":"tag","type":"or","filters":[{"field":"size","type":"equal","value":1},{"field":"plain","type":"is_null"}]})",
       "AllQuery"},
      {R"({"field":"tag","type":"or","filters":[]})", "AllQuery"},
      {R"({"field":"tag","type":"or","filters":[{"field":"size","type":"equal","value":1}]})",
       "TermQuery(Term(field=2, type=U64, 1))"},
      {R"({"field":"doc","type":"or","filters":[{"field":"doc","type":"greater_than","value":1}]})", "AllQuery"},
  };
  // For `or`, one undecidable branch makes the whole filter AllQuery, as does an empty list, and a
  // single branch stands alone without a BooleanQuery. A doc comparison without a path is refused
  // at the top level but gives AllQuery inside an `or`. In the like_prefix case the printed
  // pattern doubles each backslash, so the regex itself has one before each special character.
  for (const auto& c : cases) EXPECT_EQ(shape(c.filters), c.want) << c.filters;
}

// A JSON path term is the letter j, the keys joined by byte 1, a zero byte, a type letter and the
// value. Numbers and booleans take eight bytes, highest first. These bytes must equal what the
// index stores, or a lookup finds nothing.
TEST_F(FilterQueryTest, JsonPathTermBytes) {
  const Field doc(7);
  // Dereferences the parse result unchecked, so it must be given valid JSON.
  auto value = [](std::string_view text) { return *plat::json::parse(text); };
  auto bytes = [&](const std::vector<std::string>& keys, std::string_view v) {
    auto t = json_path_filter_term(doc, keys, value(v));
    EXPECT_TRUE(t) << v;
    return std::string(t->serialized_term().begin(), t->serialized_term().end());
  };
  using namespace std::string_literals;
  // For i64 the sign bit is flipped so that bytes sort like numbers: 42 starts with 80 and -1
  // becomes 7f followed by ff bytes. The s suffix keeps zero bytes inside the literal. A hex
  // escape swallows following hex digits, so a literal has to be split before a key that starts
  // with c.
  EXPECT_EQ(bytes({"user", "id"}, "42"), "juser\x01id\0i\x80\0\0\0\0\0\0\x2a"s);
  // 2^63 does not fit an i64, so the term takes the letter u and the plain unsigned bytes.
  EXPECT_EQ(bytes({"n"}, "9223372036854775808"), "jn\0u\x80\0\0\0\0\0\0\0"s);
  EXPECT_EQ(bytes({"n"}, "-1"), "jn\0i\x7f\xff\xff\xff\xff\xff\xff\xff"s);
  EXPECT_EQ(bytes({"n"}, "true"), "jn\0o\0\0\0\0\0\0\0\x01"s);
  // 3.5 is 400c000000000000 as a double; setting the sign bit of a non-negative value gives c00c
  // and sorts it above the negatives.
  EXPECT_EQ(bytes({"n"}, "3.5"), "jn\0f\xc0\x0c\0\0\0\0\0\0"s);
  // The string is lowercased but stays one term, with its space.
  EXPECT_EQ(bytes({"s"}, "\"Hello World\""), "js\0shello world"s);
  // keys are taken as the stored keys: a dot or a backslash stays inside its key
  EXPECT_EQ(bytes({"a.b", "c\\d"}, "1"), "ja.b\x01" "c\\d\0i\x80\0\0\0\0\0\0\x01"s);

  // A term of a typed field has no j and no path, only the type letter and eight bytes.
  auto u64 = typed_filter_term(Field(2), FieldKind::U64, value("18446744073709551615"));
  ASSERT_TRUE(u64);
  EXPECT_EQ(std::string(u64->serialized_term().begin(), u64->serialized_term().end()), "u\xff\xff\xff\xff\xff\xff\xff\xff"s);
  // The smallest i64 becomes all zero bytes once its sign bit is flipped, so it sorts first.
  auto i64 = typed_filter_term(Field(3), FieldKind::I64, value("-9223372036854775808"));
  ASSERT_TRUE(i64);
  EXPECT_EQ(std::string(i64->serialized_term().begin(), i64->serialized_term().end()), "i\0\0\0\0\0\0\0\0"s);
  // An integer literal is accepted for a float field, although it has no decimal point.
  EXPECT_TRUE(typed_filter_term(Field(4), FieldKind::F64, value("3")));
}

TEST_F(FilterQueryTest, LikePiecesAndEscapes) {
  // Only characters special in a regex get a backslash. The LIKE wildcards % and _ have no meaning
  // there and stay as they are.
  EXPECT_EQ(escape_regex_literal("\\.*+?()[]{}|^$%_a"), "\\\\\\.\\*\\+\\?\\(\\)\\[\\]\\{\\}\\|\\^\\$%_a");
  // Unicode white space separates words too, here U+00A0 and U+3000, and blanks at either end
  // yield no empty words.
  EXPECT_EQ(split_white_space_words(" disk\tfull\u00a0now\u3000 "), (std::vector<std::string>{"disk", "full", "now"}));
  EXPECT_EQ(split_white_space_words(" \u2028 "), std::vector<std::string>{});
  // A letter outside ASCII is no separator, so its bytes must stay together in the word.
  EXPECT_EQ(split_white_space_words("Caf\u00e9"), std::vector<std::string>{"Caf\u00e9"});
}

}  // namespace
}  // namespace quarrix::client
