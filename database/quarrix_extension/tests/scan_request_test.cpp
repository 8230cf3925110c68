// The scan request, byte for byte: values, table filters, LIKE patterns, JSON paths and the
// complex-filter callback over bound expressions.
#include "database/quarrix_extension/index_scan.hpp"
#include "database/quarrix_extension/json_text.hpp"
#include "database/quarrix_extension/scan_request.hpp"

#include "duckdb.hpp"
#include "duckdb/common/types/timestamp.hpp"
#include "duckdb/common/types/uuid.hpp"
#include "duckdb/function/scalar_function.hpp"
#include "duckdb/planner/expression/bound_cast_expression.hpp"
#include "duckdb/planner/expression/bound_columnref_expression.hpp"
#include "duckdb/planner/expression/bound_comparison_expression.hpp"
#include "duckdb/planner/expression/bound_constant_expression.hpp"
#include "duckdb/planner/expression/bound_function_expression.hpp"
#include "duckdb/planner/filter/conjunction_filter.hpp"
#include "duckdb/planner/filter/constant_filter.hpp"
#include "duckdb/planner/filter/dynamic_filter.hpp"
#include "duckdb/planner/filter/in_filter.hpp"
#include "duckdb/planner/filter/null_filter.hpp"
#include "duckdb/planner/filter/optional_filter.hpp"
#include "duckdb/planner/operator/logical_get.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace duckdb {
namespace {

// Runs one table filter through TableFilterToJson and joins the resulting entries with "|", so a
// single comparison covers how many entries came out, their order and their text. An empty string
// means that the filter produced no entry.
std::string Entries(const TableFilter &filter, const std::string &field = "x") {
	vector<string> entries;
	TableFilterToJson(filter, field, entries);
	std::string out;
	for (auto &e : entries) {
		out += (out.empty() ? "" : "|") + e;
	}
	return out;
}

// Returns the base pointer type so that the result can go straight into a TableFilterSet or into
// the child list of a conjunction filter.
unique_ptr<TableFilter> Cmp(ExpressionType type, Value value) {
	return make_uniq<ConstantFilter>(type, std::move(value));
}

TEST(QuarrixRequestText, JsonEscapeLooksAtEachByte) {
	EXPECT_EQ(JsonEscape("a\tb\nc\rd\"e\\f"), "a\\tb\\nc\\rd\\\"e\\\\f");
	EXPECT_EQ(JsonEscape(std::string("\x01\x1f ", 3)), "\\u0001\\u001f ");
	// The explicit length matters: built from the bare literal, the string would end at the NUL
	// and the case would test empty input.
	EXPECT_EQ(JsonEscape(std::string("\0", 1)), "\\u0000");
	// Bytes of 0x80 and above must stay as they are. Where char is signed they are negative, so a
	// plain "less than 0x20" test would wrongly escape each half of a UTF-8 pair such as c3 bc.
	EXPECT_EQ(JsonEscape("gr\xc3\xbc\xc3\x9f \x7f"), "gr\xc3\xbc\xc3\x9f \x7f");
	EXPECT_EQ(JsonString("say \"hi\""), "\"say \\\"hi\\\"\"");
}

// Timestamps of each unit are scaled to nanoseconds: 1 s times 1e9, 1000 ms times 1e6 and 1000000
// us times 1000 all give 1000000000, and -1 us gives -1000. Integers up to 64 bits are bare
// numbers, while DECIMAL, HUGEINT, DATE and UUID go out as quoted text, which keeps digits that a
// JSON reader using doubles would lose.
TEST(QuarrixRequestText, ValueToJsonByType) {
	const struct {
		Value value;
		const char *json;
	} cases[] = {
	    {Value(LogicalType::INTEGER), "null"},
	    {Value::BOOLEAN(true), "true"},
	    {Value::BOOLEAN(false), "false"},
	    {Value::TINYINT(-8), "-8"},
	    {Value::SMALLINT(300), "300"},
	    {Value::INTEGER(-70000), "-70000"},
	    {Value::BIGINT(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
	    {Value::UTINYINT(255), "255"},
	    {Value::USMALLINT(65535), "65535"},
	    {Value::UINTEGER(4294967295u), "4294967295"},
	    {Value::UBIGINT(std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
	    // one second after the epoch, in every unit
	    {Value::TIMESTAMPSEC(timestamp_sec_t(1)), "1000000000"},
	    {Value::TIMESTAMPMS(timestamp_ms_t(1000)), "1000000000"},
	    {Value::TIMESTAMP(timestamp_t(1000000)), "1000000000"},
	    {Value::TIMESTAMPNS(timestamp_ns_t(1000000000)), "1000000000"},
	    {Value::TIMESTAMP(timestamp_t(-1)), "-1000"},
	    // floats: the shortest text that reads back to the same double
	    {Value::DOUBLE(1e-9), "1e-09"},
	    {Value::DOUBLE(0.5), "0.5"},
	    {Value::DOUBLE(0.1), "0.1"},
	    {Value::DOUBLE(-0.0), "-0"},
	    {Value::DOUBLE(123456789.125), "123456789.125"},
	    {Value::DOUBLE(1e300), "1e+300"},
	    // a FLOAT as the double the index widens it to
	    {Value::FLOAT(0.1f), "0.10000000149011612"},
	    {Value::FLOAT(2.5f), "2.5"},
	    {Value::DATE(date_t(1)), "\"1970-01-02\""},
	    {Value("say \"hi\"\nbye"), "\"say \\\"hi\\\"\\nbye\""},
	    {Value(std::string("a\x01z", 3)), "\"a\\u0001z\""},
	    {Value::DECIMAL(int64_t(12345), 10, 2), "\"123.45\""},
	    {Value::HUGEINT(hugeint_t(1) << 100), "\"1267650600228229401496703205376\""},
	    {Value::UUID("00000000-0000-0000-0000-000000000001"), "\"00000000-0000-0000-0000-000000000001\""},
	};
	for (auto &c : cases) {
		EXPECT_EQ(ValueToJson(c.value), c.json) << c.value.type().ToString() << " " << c.value.ToString();
	}
	// the shortest text reads back exactly
	for (double d : {0.1 + 0.2, 1.0 / 3.0, 5e-324, 1.7976931348623157e308}) {
		// Exact equality is intended, with no tolerance. 0.1 + 0.2 needs 17 significant digits
		// (0.30000000000000004), and the last two values are the smallest subnormal and the
		// largest finite double, where rounded text would read back as another number.
		EXPECT_EQ(std::strtod(ValueToJson(Value::DOUBLE(d)).c_str(), nullptr), d);
	}
}

// ValueHasJson is the check to make before writing a value into a filter. ValueToJson cannot stand
// in for it, since it turns a NULL into the text null, whereas a NULL has no usable JSON here.
TEST(QuarrixRequestText, ValuesWithoutJson) {
	const double nan = std::numeric_limits<double>::quiet_NaN();
	const double inf = std::numeric_limits<double>::infinity();
	// The last two values are finite in their own unit but overflow once scaled to nanoseconds:
	// about 9.2e17 us times 1000 is 9.2e20, far above the int64 limit of about 9.2e18. Dividing
	// the maximum first also keeps them clear of the value that DuckDB reserves for infinity.
	for (auto &v : {Value::DOUBLE(nan), Value::DOUBLE(inf), Value::DOUBLE(-inf), Value::FLOAT(float(nan)),
	                Value::FLOAT(float(-inf)), Value(LogicalType::VARCHAR), Value::BLOB("ab"),
	                Value::TIMESTAMP(timestamp_t::infinity()), Value::TIMESTAMPNS(timestamp_ns_t(timestamp_t::ninfinity().value)),
	                // beyond the nanosecond range
	                Value::TIMESTAMP(timestamp_t(std::numeric_limits<int64_t>::max() / 10)),
	                Value::TIMESTAMPSEC(timestamp_sec_t(std::numeric_limits<int64_t>::max() / 100))}) {
		EXPECT_FALSE(ValueHasJson(v)) << v.type().ToString() << " " << v.ToString();
	}
	// Zero, false and times before the epoch are ordinary values, so a check based on truthiness
	// or on sign would fail here.
	for (auto &v : {Value::DOUBLE(0.0), Value::BIGINT(1), Value("x"), Value::BOOLEAN(false),
	                Value::TIMESTAMPNS(timestamp_ns_t(-5)), Value::DATE(date_t(3))}) {
		EXPECT_TRUE(ValueHasJson(v)) << v.ToString();
	}
}

// The request is assembled in a fixed order: filters, then limit, then count_only. The comparison
// is on text, so changing the order breaks these cases even though the JSON would mean the same.
TEST(QuarrixRequestText, SearchRequestPieces) {
	vector<ColumnIndex> one_column {ColumnIndex(0)};
	vector<string> names {"a", "b"};
	// The filters array is written even when there is no filter set, while a limit of -1 and a
	// false count_only leave their keys out altogether.
	EXPECT_EQ(BuildSearchRequest(nullptr, one_column, names, {}, -1, false), "{\"filters\":[]}");
	EXPECT_EQ(BuildSearchRequest(nullptr, one_column, names, {}, -1, true), "{\"filters\":[],\"count_only\":true}");
	EXPECT_EQ(BuildSearchRequest(nullptr, {}, names, {}, 10, true), "{\"filters\":[],\"limit\":10,\"count_only\":true}");
	// A limit of 0 asks for no rows and must be written, because leaving it out would mean no
	// limit.
	EXPECT_EQ(BuildSearchRequest(nullptr, one_column, names, {}, 0, false), "{\"filters\":[],\"limit\":0}");
	// Of the negative limits tried here, just -1 means "no limit". -5 is written as its unsigned
	// 64-bit image, 2^64 - 5 = 18446744073709551611, which in practice is no bound either.
	EXPECT_EQ(BuildSearchRequest(nullptr, one_column, names, {}, -5, false),
	          "{\"filters\":[],\"limit\":18446744073709551611}");
}

// The keys of a TableFilterSet are positions in column_ids, not column numbers of the table. Key 0
// leads to column_ids[0] = 1 and so to names[1] = "b"; key 1 leads to column 0, "a". Using the key
// directly as an index into names would swap the two fields.
TEST(QuarrixRequestText, TableFiltersInKeyOrderThenPushedEntries) {
	// WHERE a = 1 AND b IS NULL: the scan reads b then a, so b's filter (key 0) comes first
	vector<ColumnIndex> column_ids {ColumnIndex(1), ColumnIndex(0), ColumnIndex(COLUMN_IDENTIFIER_ROW_ID),
	                                ColumnIndex(7)};
	vector<string> names {"a", "b"};
	TableFilterSet filters;
	// Key 1 is inserted before key 0 on purpose: the output has to follow key order, not insertion
	// order.
	filters.filters[1] = Cmp(ExpressionType::COMPARE_EQUAL, Value::INTEGER(1));
	filters.filters[0] = make_uniq<IsNullFilter>();
	filters.filters[2] = make_uniq<IsNotNullFilter>(); // the row id: skipped
	filters.filters[3] = make_uniq<IsNotNullFilter>(); // no such column: skipped
	filters.filters[9] = make_uniq<IsNotNullFilter>(); // beyond the column ids: skipped
	// Pushed entries are finished JSON objects, so they are appended as they stand, after the
	// table filters, with no further escaping.
	EXPECT_EQ(BuildSearchRequest(&filters, column_ids, names, {"{\"pushed\":1}"}, -1, false),
	          "{\"filters\":[{\"field\":\"b\",\"type\":\"is_null\"},{\"field\":\"a\",\"type\":\"equal\",\"value\":1},"
	          "{\"pushed\":1}]}");
}

// A filter that cannot be expressed yields no entry at all, never a partial or malformed one. A
// missing entry just lets more rows through the index, while a wrong one could lose rows.
TEST(QuarrixRequestText, TableFilterKinds) {
	const double nan = std::numeric_limits<double>::quiet_NaN();
	const struct {
		ExpressionType type;
		const char *word;
	} comparisons[] = {{ExpressionType::COMPARE_EQUAL, "equal"},
	                   {ExpressionType::COMPARE_NOTEQUAL, "not_equal"},
	                   {ExpressionType::COMPARE_LESSTHAN, "less_than"},
	                   {ExpressionType::COMPARE_GREATERTHAN, "greater_than"},
	                   {ExpressionType::COMPARE_LESSTHANOREQUALTO, "less_than_or_equal"},
	                   {ExpressionType::COMPARE_GREATERTHANOREQUALTO, "greater_than_or_equal"}};
	for (auto &c : comparisons) {
		EXPECT_EQ(Entries(*Cmp(c.type, Value("v\"1"))),
		          std::string("{\"field\":\"x\",\"type\":\"") + c.word + "\",\"value\":\"v\\\"1\"}");
	}
	EXPECT_EQ(Entries(*Cmp(ExpressionType::COMPARE_EQUAL, Value::DOUBLE(nan))), "");
	EXPECT_EQ(Entries(*Cmp(ExpressionType::COMPARE_EQUAL, Value::BLOB("ab"))), "");
	EXPECT_EQ(Entries(IsNullFilter(), "f\"q"), "{\"field\":\"f\\\"q\",\"type\":\"is_null\"}");
	EXPECT_EQ(Entries(IsNotNullFilter()), "{\"field\":\"x\",\"type\":\"exists\"}");
	EXPECT_EQ(Entries(InFilter({Value::INTEGER(1), Value::INTEGER(2), Value::INTEGER(3)})),
	          "{\"field\":\"x\",\"type\":\"in\",\"values\":[1,2,3]}");
	// One value without JSON drops the whole IN list. Writing the remaining [1.5] would narrow the
	// filter to fewer alternatives than the query asked for.
	EXPECT_EQ(Entries(InFilter({Value::DOUBLE(1.5), Value::DOUBLE(nan)})), "");
	EXPECT_EQ(Entries(DynamicFilter()), "");
	EXPECT_EQ(Entries(OptionalFilter()), "");
	// An optional filter is looked through: its child is written as if it stood alone, and without
	// a child there is nothing to write.
	EXPECT_EQ(Entries(OptionalFilter(make_uniq<IsNullFilter>())), "{\"field\":\"x\",\"type\":\"is_null\"}");

	// AND at the top: its children straight into the list
	ConjunctionAndFilter both;
	// The untranslatable middle child is skipped and its neighbours are kept. That is sound for
	// AND, because losing a condition can only widen the result: x > 1 AND ? AND x < 9 becomes x >
	// 1 AND x < 9.
	both.child_filters.push_back(Cmp(ExpressionType::COMPARE_GREATERTHAN, Value::BIGINT(1)));
	both.child_filters.push_back(make_uniq<DynamicFilter>());
	both.child_filters.push_back(Cmp(ExpressionType::COMPARE_LESSTHAN, Value::BIGINT(9)));
	EXPECT_EQ(Entries(both), "{\"field\":\"x\",\"type\":\"greater_than\",\"value\":1}|"
	                         "{\"field\":\"x\",\"type\":\"less_than\",\"value\":9}");
}

// OR follows the opposite rule to AND: it becomes one "or" entry holding exactly one entry for
// each alternative, or nothing. Losing an alternative would narrow the result and drop matching
// rows.
TEST(QuarrixRequestText, OrWritesOnlyWhatKeepsEveryAlternative) {
	auto or_of = [](vector<unique_ptr<TableFilter>> children) {
		auto filter = make_uniq<ConjunctionOrFilter>();
		filter->child_filters = std::move(children);
		return filter;
	};
	// The pointers are move-only and cannot be copied out of a braced list, hence the push_back
	// calls.
	auto list = [](unique_ptr<TableFilter> a, unique_ptr<TableFilter> b) {
		vector<unique_ptr<TableFilter>> out;
		out.push_back(std::move(a));
		out.push_back(std::move(b));
		return out;
	};
	auto eq = [](int v) { return Cmp(ExpressionType::COMPARE_EQUAL, Value::INTEGER(v)); };

	EXPECT_EQ(Entries(*or_of(list(eq(1), make_uniq<IsNullFilter>()))),
	          "{\"field\":\"x\",\"type\":\"or\",\"filters\":[{\"field\":\"x\",\"type\":\"equal\",\"value\":1},"
	          "{\"field\":\"x\",\"type\":\"is_null\"}]}");
	// an alternative that yields nothing: writing the rest would drop its rows
	EXPECT_EQ(Entries(*or_of(list(eq(1), make_uniq<DynamicFilter>()))), "");
	EXPECT_EQ(Entries(*or_of(list(make_uniq<DynamicFilter>(), make_uniq<DynamicFilter>()))), "");
	EXPECT_EQ(Entries(*or_of(list(eq(1), Cmp(ExpressionType::COMPARE_EQUAL,
	                                         Value::DOUBLE(std::numeric_limits<double>::infinity()))))),
	          "");
	EXPECT_EQ(Entries(*or_of({})), "");
	// an AND alternative of two entries cannot be written inside an OR
	auto two = make_uniq<ConjunctionAndFilter>();
	two->child_filters.push_back(eq(2));
	two->child_filters.push_back(Cmp(ExpressionType::COMPARE_NOTEQUAL, Value::INTEGER(3)));
	// For x = 1 OR (x = 2 AND x <> 3), putting both inner entries into the OR list would read as x
	// = 1 OR x = 2 OR x <> 3, a different condition, so the whole OR is given up.
	EXPECT_EQ(Entries(*or_of(list(eq(1), std::move(two)))), "");
	// an AND alternative of one entry (the other part untranslatable): that entry holds all its rows
	auto one = make_uniq<ConjunctionAndFilter>();
	one->child_filters.push_back(eq(2));
	one->child_filters.push_back(make_uniq<DynamicFilter>());
	EXPECT_EQ(Entries(*or_of(list(eq(1), std::move(one)))),
	          "{\"field\":\"x\",\"type\":\"or\",\"filters\":[{\"field\":\"x\",\"type\":\"equal\",\"value\":1},"
	          "{\"field\":\"x\",\"type\":\"equal\",\"value\":2}]}");
	// nested alternatives
	EXPECT_EQ(Entries(*or_of(list(eq(1), or_of(list(eq(2), eq(3)))))),
	          "{\"field\":\"x\",\"type\":\"or\",\"filters\":[{\"field\":\"x\",\"type\":\"equal\",\"value\":1},"
	          "{\"field\":\"x\",\"type\":\"or\",\"filters\":[{\"field\":\"x\",\"type\":\"equal\",\"value\":2},"
	          "{\"field\":\"x\",\"type\":\"equal\",\"value\":3}]}]}");
}

// The pattern is cut at the percent signs and empty pieces are ignored. One piece with a percent
// on both sides is like_term, several such pieces are like_all_terms joined by spaces, and one
// piece with just a trailing percent is like_prefix. The number of pieces decides the type, not
// spaces: a single piece containing a space stays like_term. Patterns with an underscore, no
// percent, no text or an unanchored tail give no entry.
TEST(QuarrixRequestText, LikePatterns) {
	const std::string path = ",\"json_path\":[\"a\"]";
	const struct {
		const char *pattern;
		const char *entry;
	} cases[] = {
	    {"%error%", "{\"field\":\"f\",\"type\":\"like_term\",\"value\":\"error\"}"},
	    // words keep their case: the client knows which fields match case-sensitively
	    {"%Disk%Full%", "{\"field\":\"f\",\"type\":\"like_all_terms\",\"value\":\"Disk Full\"}"},
	    {"%%a%%", "{\"field\":\"f\",\"type\":\"like_term\",\"value\":\"a\"}"},
	    {"Warn%", "{\"field\":\"f\",\"type\":\"like_prefix\",\"value\":\"Warn\"}"},
	    {"%say \"x\"%", "{\"field\":\"f\",\"type\":\"like_term\",\"value\":\"say \\\"x\\\"\"}"},
	    {"a%b%", ""},
	    {"%tail", ""},
	    {"exact", ""},
	    {"a_c%", ""},
	    {"%", ""},
	    {"%%", ""},
	    {"", ""},
	};
	for (auto &c : cases) {
		vector<string> entries;
		BuildLikeFilter("f", c.pattern, entries, "");
		EXPECT_EQ(entries.empty() ? "" : entries[0], c.entry) << c.pattern;
		EXPECT_LE(entries.size(), 1u);
	}
	vector<string> entries;
	// The path argument is a ready-made JSON fragment with its own leading comma, placed just
	// before the closing brace. An empty string therefore leaves the entry unchanged.
	BuildLikeFilter("doc", "Err%", entries, path);
	ASSERT_EQ(entries.size(), 1u);
	EXPECT_EQ(entries[0], "{\"field\":\"doc\",\"type\":\"like_prefix\",\"value\":\"Err\",\"json_path\":[\"a\"]}");
}

// Two functions share this work. ParseJsonPathArgument splits leniently and returns segments even
// for paths it does not really understand, such as "$.a[0]"; JsonPathIsPlainKeys says whether
// those segments mean what DuckDB means. Segments should not be used for a filter unless the
// second one agrees.
TEST(QuarrixRequestText, JsonPathArguments) {
	const struct {
		const char *text;
		vector<string> segments;
		bool plain;
	} cases[] = {
	    {"$.user.name", {"user", "name"}, true},
	    {"$.'a.b'", {"a", "b"}, false},
	    {"$", {"$"}, false},
	    {"$.a..b", {"a", "b"}, false},
	    {"name", {"name"}, true},
	    {"a.b", {"a", "b"}, false}, // DuckDB reads a bare text as the one key "a.b"
	    {"$.a[0]", {"a[0]"}, false},
	    {"$.\"x\"", {"\"x\""}, false},
	    {"$.*", {"*"}, false},
	    {"/a/b", {"/a/b"}, false},
	    {"$.a.", {"a"}, false},
	    {"", {}, false},
	};
	for (auto &c : cases) {
		vector<string> segments;
		ParseJsonPathArgument(c.text, segments);
		EXPECT_EQ(segments, c.segments) << c.text;
		EXPECT_EQ(JsonPathIsPlainKeys(c.text), c.plain) << c.text;
	}
	// No segments give an empty fragment, not an empty json_path array, so an entry for a plain
	// column carries no json_path key.
	EXPECT_EQ(BuildJsonPathFilter({}), "");
	EXPECT_EQ(BuildJsonPathFilter({"user", "na\"me"}), ",\"json_path\":[\"user\",\"na\\\"me\"]");
}

// ---- bound expressions

unique_ptr<Expression> Column(const std::string &alias, idx_t column_index = 0, idx_t table_index = 0) {
	// The alias and the binding are independent. The comparison and match tests below expect the
	// field to be the alias, while the callback tests expect the name found through the binding.
	return make_uniq<BoundColumnRefExpression>(alias, LogicalType::VARCHAR, ColumnBinding(table_index, column_index));
}

unique_ptr<Expression> Constant(Value value) {
	return make_uniq<BoundConstantExpression>(std::move(value));
}

unique_ptr<Expression> Call(const std::string &name, unique_ptr<Expression> a, unique_ptr<Expression> b,
                            LogicalType type = LogicalType::VARCHAR) {
	// The null function pointer means that this call can be inspected but not executed. The
	// translation looks at the name, the children and the types, which is what the tests vary.
	ScalarFunction function(name, {LogicalType::VARCHAR, LogicalType::VARCHAR}, type, nullptr);
	vector<unique_ptr<Expression>> children;
	children.push_back(std::move(a));
	children.push_back(std::move(b));
	return make_uniq<BoundFunctionExpression>(type, function, std::move(children), nullptr);
}

unique_ptr<Expression> Extract(const std::string &name, unique_ptr<Expression> of, const std::string &path) {
	return Call(name, std::move(of), Constant(Value(path)));
}

// Keeps the operands in the order given, so a test can put the constant on either side. The size
// check stops a second entry from going unnoticed, as just the first is returned.
std::string Compared(ExpressionType type, unique_ptr<Expression> left, unique_ptr<Expression> right) {
	BoundComparisonExpression comparison(type, std::move(left), std::move(right));
	vector<string> entries;
	ComparisonToJson(comparison, entries);
	EXPECT_LE(entries.size(), 1u);
	return entries.empty() ? "" : entries[0];
}

TEST(QuarrixRequestText, JsonComparisons) {
	const std::string bob =
	    "{\"field\":\"doc\",\"type\":\"equal\",\"value\":\"bob\",\"json_path\":[\"user\",\"name\"]}";
	EXPECT_EQ(Compared(ExpressionType::COMPARE_EQUAL, Extract("json_extract_string", Column("doc"), "$.user.name"),
	                   Constant(Value("bob"))),
	          bob);
	// With the constant on the left and the operator spelled ->>, the entry must be identical to
	// the one above.
	EXPECT_EQ(Compared(ExpressionType::COMPARE_EQUAL, Constant(Value("bob")),
	                   Extract("->>", Column("doc"), "$.user.name")),
	          bob);
	// 5 < doc->>'n' is doc->>'n' > 5
	EXPECT_EQ(Compared(ExpressionType::COMPARE_LESSTHAN, Constant(Value::INTEGER(5)),
	                   Extract("json_extract_string", Column("doc"), "$.n")),
	          "{\"field\":\"doc\",\"type\":\"greater_than\",\"value\":5,\"json_path\":[\"n\"]}");
	// Swapping the sides mirrors the operator and does not negate it: 5 >= n becomes n <= 5,
	// whereas a negation would give n < 5 or n > 5 and lose the equal case.
	EXPECT_EQ(Compared(ExpressionType::COMPARE_GREATERTHANOREQUALTO, Constant(Value::INTEGER(5)),
	                   Extract("json_extract_string", Column("doc"), "$.n")),
	          "{\"field\":\"doc\",\"type\":\"less_than_or_equal\",\"value\":5,\"json_path\":[\"n\"]}");
	// an inner call's segments come first; a cast from text to text is looked through
	auto inner = Extract("json_extract", Column("doc"), "$.a");
	// The tree is cast(json_extract_string(json_extract(doc, '$.a'), 'b')). Walking from the
	// outside in meets "b" first, so the segments have to be put in reverse order of discovery to
	// give ["a","b"].
	auto to_text = make_uniq<BoundCastExpression>(Extract("json_extract_string", std::move(inner), "b"),
	                                               LogicalType::VARCHAR, BoundCastInfo(nullptr));
	EXPECT_EQ(Compared(ExpressionType::COMPARE_NOTEQUAL, std::move(to_text), Constant(Value("7"))),
	          "{\"field\":\"doc\",\"type\":\"not_equal\",\"value\":\"7\",\"json_path\":[\"a\",\"b\"]}");
	// a cast to another type compares what the text parses to, which the index does not hold
	for (const LogicalType &type : {LogicalType(LogicalType::INTEGER), LogicalType(LogicalType::DATE),
	                                LogicalType(LogicalType::DOUBLE)}) {
		auto cast = BoundCastExpression::AddDefaultCastToType(
		    Extract("json_extract_string", Column("doc"), "$.n"), type);
		EXPECT_EQ(Compared(ExpressionType::COMPARE_GREATERTHAN, std::move(cast), Constant(Value::INTEGER(5))), "")
		    << type.ToString();
	}

	// no entry: a plain column (a table filter's job), JSON text results, paths DuckDB reads otherwise,
	// untranslatable comparisons and values
	EXPECT_EQ(Compared(ExpressionType::COMPARE_EQUAL, Column("doc"), Constant(Value("x"))), "");
	// json_extract returns JSON text, in which a string keeps its quotes, so the constant here is
	// "bob" with quotes. It is accepted as an inner step, as above, but not as the outermost call.
	EXPECT_EQ(Compared(ExpressionType::COMPARE_EQUAL, Extract("json_extract", Column("doc"), "$.a"),
	                   Constant(Value("\"bob\""))),
	          "");
	EXPECT_EQ(Compared(ExpressionType::COMPARE_EQUAL, Extract("->", Column("doc"), "$.a"), Constant(Value("1"))), "");
	for (auto path : {"$.a[0]", "$", "$.a..b", "/a", "$.\"a.b\"", "$.*"}) {
		EXPECT_EQ(Compared(ExpressionType::COMPARE_EQUAL, Extract("json_extract_string", Column("doc"), path),
		                   Constant(Value("x"))),
		          "")
		    << path;
	}
	EXPECT_EQ(Compared(ExpressionType::COMPARE_EQUAL, Extract("json_extract_string", Column("doc"), "$.a"),
	                   Constant(Value::DOUBLE(std::numeric_limits<double>::quiet_NaN()))),
	          "");
	// IS DISTINCT FROM treats NULL as a comparable value, which none of the six comparison words
	// expresses.
	EXPECT_EQ(Compared(ExpressionType::COMPARE_DISTINCT_FROM, Extract("json_extract_string", Column("doc"), "$.a"),
	                   Constant(Value("x"))),
	          "");
	// The call has the same shape as a valid extraction, so the function name alone must rule it
	// out.
	EXPECT_EQ(Compared(ExpressionType::COMPARE_EQUAL, Extract("lower", Column("doc"), "$.a"), Constant(Value("x"))),
	          "");
}

// Accepts a bare column or a text extraction from one, and reports the field and the json_path
// fragment through its output arguments. The same two strings are reused throughout, so leftovers
// from an earlier call would show.
TEST(QuarrixRequestText, MatchJsonExtractString) {
	std::string field, path;
	EXPECT_TRUE(MatchJsonExtractString(*Column("body"), field, path));
	EXPECT_EQ(field, "body");
	EXPECT_EQ(path, "");
	EXPECT_TRUE(MatchJsonExtractString(*Extract("->>", Column("doc"), "$.a"), field, path));
	EXPECT_EQ(field, "doc");
	EXPECT_EQ(path, ",\"json_path\":[\"a\"]");
	EXPECT_FALSE(MatchJsonExtractString(*Constant(Value("x")), field, path));
	// A failed match also clears the path that the previous success had set. The field is not
	// checked after a failure, so callers should not rely on it.
	EXPECT_EQ(path, "");
}

// ---- the complex-filter callback

struct ComplexFilterScan {
	// Members are built in the order declared: the connection needs the database, and bind points
	// into data owned by get, so it stays valid only while get keeps that bind data.
	DuckDB db {nullptr};
	Connection con {db};
	LogicalGet get;
	QuarrixBindData *bind;

	// Table index 7 is what makes a column reference belong to this scan; expressions in the test
	// carry 7 for its own columns and 3 for a foreign one.
	ComplexFilterScan()
	    : get(7, TableFunction(), make_uniq<QuarrixBindData>(), {LogicalType::VARCHAR, LogicalType::VARCHAR},
	          {"title", "doc"}) {
		bind = &get.bind_data->Cast<QuarrixBindData>();
		bind->names = {"title", "doc"};
		// the scan reads doc, then title
		get.SetColumnIds({ColumnIndex(1), ColumnIndex(0)});
	}

	// Returns a copy of the pushed entries, so an earlier result is not changed by a later call.
	vector<string> Push(vector<unique_ptr<Expression>> &expressions) {
		QuarrixPushdownComplexFilter(*con.context, get, get.bind_data.get(), expressions);
		return bind->pushed_filters;
	}
};

TEST(QuarrixRequestText, ComplexFilterTranslatesAndKeepsEveryExpression) {
	ComplexFilterScan scan;
	// A leftover entry that must be gone from the result: the callback replaces the list and does
	// not append to it.
	scan.bind->pushed_filters = {"stale"};
	vector<unique_ptr<Expression>> expressions;
	// references are named by the column they are bound to, whatever alias they carry
	expressions.push_back(Call("~~", Column("t", 1, 7), Constant(Value("%Disk%Full%")), LogicalType::BOOLEAN));
	// Binding position 1 goes through the scan's column ids to table column 0, "title"; position 0
	// goes to column 1, "doc". The aliases "t", "d" and "x" match no column, so naming the field
	// by alias would fail here.
	expressions.push_back(Call("contains", Column("t", 1, 7), Constant(Value("Disk")), LogicalType::BOOLEAN));
	expressions.push_back(Call("prefix", Column("title", 1, 7), Constant(Value("Warn")), LogicalType::BOOLEAN));
	// A suffix call gives no entry, just as the LIKE pattern "%tail" does not.
	expressions.push_back(Call("suffix", Column("title", 1, 7), Constant(Value("end")), LogicalType::BOOLEAN));
	expressions.push_back(Call("prefix", Extract("->>", Column("d", 0, 7), "$.a"), Constant(Value("Err")),
	                           LogicalType::BOOLEAN));
	expressions.push_back(make_uniq<BoundComparisonExpression>(
	    ExpressionType::COMPARE_EQUAL, Extract("json_extract_string", Column("x", 0, 7), "$.user.name"),
	    Constant(Value("bob"))));
	// not translated: another table's column, NOT LIKE, ILIKE, an empty contains, a NULL pattern,
	// a plain comparison
	expressions.push_back(Call("contains", Column("title", 1, 3), Constant(Value("x")), LogicalType::BOOLEAN));
	expressions.push_back(Call("!~~", Column("title", 1, 7), Constant(Value("%x%")), LogicalType::BOOLEAN));
	expressions.push_back(Call("~~*", Column("title", 1, 7), Constant(Value("%x%")), LogicalType::BOOLEAN));
	expressions.push_back(Call("contains", Column("title", 1, 7), Constant(Value("")), LogicalType::BOOLEAN));
	expressions.push_back(
	    Call("~~", Column("title", 1, 7), Constant(Value(LogicalType::VARCHAR)), LogicalType::BOOLEAN));
	expressions.push_back(make_uniq<BoundComparisonExpression>(ExpressionType::COMPARE_EQUAL, Column("title", 1, 7),
	                                                           Constant(Value("x"))));
	// Remembers the address of each expression to show later that none was removed, replaced or
	// moved. DuckDB still evaluates whatever stays in the list, so the pushed entries may let
	// extra rows through but must not exclude a matching one.
	vector<const Expression *> before;
	for (auto &e : expressions) {
		before.push_back(e.get());
	}

	auto pushed = scan.Push(expressions);
	const vector<string> expected {
	    "{\"field\":\"title\",\"type\":\"like_all_terms\",\"value\":\"Disk Full\"}",
	    "{\"field\":\"title\",\"type\":\"like_term\",\"value\":\"Disk\"}",
	    "{\"field\":\"title\",\"type\":\"like_prefix\",\"value\":\"Warn\"}",
	    "{\"field\":\"doc\",\"type\":\"like_prefix\",\"value\":\"Err\",\"json_path\":[\"a\"]}",
	    "{\"field\":\"doc\",\"type\":\"equal\",\"value\":\"bob\",\"json_path\":[\"user\",\"name\"]}",
	};
	EXPECT_EQ(pushed, expected);
	// Has to be an ASSERT, since the loop below indexes expressions by the old size.
	ASSERT_EQ(expressions.size(), before.size());
	for (idx_t i = 0; i < before.size(); i++) {
		EXPECT_EQ(expressions[i].get(), before[i]);
	}

	// the next call starts over
	vector<unique_ptr<Expression>> none;
	// Even an empty expression list must clear the five entries of the previous call, or a later
	// scan would be filtered by conditions it does not have.
	EXPECT_TRUE(scan.Push(none).empty());
}

} // namespace
} // namespace duckdb
