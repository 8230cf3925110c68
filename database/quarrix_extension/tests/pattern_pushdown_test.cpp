// LIKE, contains, prefix and JSON-path predicates through real SQL: the entries the complex-filter
// push-down sends must never cost a row, on raw (case-sensitive) strings, tokenized text and JSON.
#include "database/quarrix_extension/tests/scan_test_support.hpp"

#include <gtest/gtest.h>

namespace quarrix_test {
namespace {

// Runs predicates through read_quarrix over an index and compares the sorted ids with those of the
// same predicate on an ordinary table, so a row lost or added by the scan's filtering shows as a
// difference. The first two tests query the fixture's plain table. The last two write an index of
// their own under dir_ and copy it back into a table for the reference. SortedRows makes the
// comparison independent of the order in which a scan returns rows.
class PatternPushdown : public ScanFixture {};

TEST_F(PatternPushdown, PatternPredicatesMatchBruteForce) {
	// The strings pass through C++ escaping first: 'zeta\\_%' ESCAPE '\\' reaches SQL as 'zeta\_%'
	// ESCAPE '\', where the underscore stands for itself. In 'zeta_1' it is a wildcard for one
	// character, so the two patterns need different handling.
	const char *conditions[] = {
	    // raw strings: matched as written, capitals included
	    "tag LIKE 'Alpha%'", "tag LIKE 'alpha%'", "tag LIKE '%Gamma%'", "contains(tag, 'Gamma')",
	    "tag LIKE '%Gam%ray%'", "tag LIKE '%eta%eta%'", "tag LIKE 'epsilon-%'", "prefix(tag, 'Be')",
	    "suffix(tag, 'bet')", "tag LIKE '%a'", "tag LIKE 'zeta_1'", "tag LIKE 'zeta\\_%' ESCAPE '\\'",
	    "tag NOT LIKE 'alpha%'", "tag ILIKE 'ALPHA%'", "tag LIKE 'Gamma ray'", "contains(tag, 'a r')",
	    // tokenized text: lower-cased words in the index, SQL still case-sensitive
	    "body LIKE '%Full%'", "body LIKE '%full%'", "contains(body, 'Disk-full')", "body LIKE '%Disk%full%'",
	    "body LIKE 'disk%'", "body LIKE 'Disk%'", "body LIKE '%error warning%'", "contains(body, 'rror')",
	    // JSON paths
	    "doc->>'$.user' = 'Carol'", "doc->>'$.user' = 'carol'", "json_extract_string(doc, '$.user') LIKE 'C%'",
	    "'bob' = json_extract_string(doc, 'user')", "doc->>'$.user' > 'bob'", "contains(doc->>'$.user', 'aro')",
	    "(doc->>'$.n')::BIGINT = 7", "doc->>'$.n' = '7'", "json_extract(doc, '$.user') = '\"bob\"'",
	    "(doc->'$.user') = '\"alice\"'", "doc->>'$.user' IN ('bob', 'dave')",
	    // together, and alongside table filters
	    "tag LIKE 'Alpha%' AND body LIKE '%disk%' AND num > 0", "contains(tag, 'a') OR body LIKE '%quota%'",
	};
	for (auto condition : conditions) {
		// The expected rows do not depend on the index, so they are computed once and serve both
		// paths.
		auto expected = SortedRows(*con_, std::string("SELECT id FROM plain WHERE ") + condition);
		for (const auto &path : {MultiPath(), SinglePath()}) {
			EXPECT_EQ(SortedRows(*con_, "SELECT id FROM read_quarrix(" + Quote(path) + ") WHERE " + condition),
			          expected)
			    << condition << " on " << path;
		}
	}
}

TEST_F(PatternPushdown, ColumnsRenamedAboveTheScanAreNamedByTheirIndexColumn) {
	// The WHERE clause sits outside this subquery, so it knows the columns only as t, B and d. A
	// filter moved down into the scan has to be translated back to tag, body and doc.
	const auto from = "(SELECT id, tag AS t, body AS \"B\", doc AS d FROM read_quarrix(" + Quote(SinglePath()) + "))";
	const struct {
		const char *renamed;
		const char *plain;
	} cases[] = {
	    {"t LIKE 'Alpha%'", "tag LIKE 'Alpha%'"},
	    {"contains(\"B\", 'timeout')", "contains(body, 'timeout')"},
	    {"d->>'$.user' = 'dave'", "doc->>'$.user' = 'dave'"},
	};
	// Both sides are the same predicate under different names, so a filter sent with the outer
	// name, or bound to the wrong column, would give different ids.
	for (auto &c : cases) {
		EXPECT_EQ(SortedRows(*con_, std::string("SELECT id FROM ") + from + " WHERE " + c.renamed),
		          SortedRows(*con_, std::string("SELECT id FROM plain WHERE ") + c.plain))
		    << c.renamed;
	}
}

TEST_F(PatternPushdown, JsonPathsDuckDbReadsOtherwiseCostNoRows) {
	// arrays, nested objects and keys holding dots: paths whose segments would name other keys
	const auto index = (dir_->path() / "json_paths").string();
	// Row i = 4 gets a = ['x1', 'y'], b.c = 'deep0' and the key 'k.x' = 'dot0'. The moduli spread
	// the values, so 'x1' matches 20 of the 60 rows and 'deep1' matches 30.
	RunSql(*con_, "CREATE TABLE json_src AS SELECT i AS id, {'a': ['x' || (i % 3), 'y'], 'b': {'c': 'deep' || (i % 2)}, "
	              "'k.x': 'dot' || (i % 2)} AS doc FROM range(60) r(i)");
	WriteFixtureIndex(*con_, "SELECT * FROM json_src", index);
	// The reference is read back from the index without a filter, not taken from json_src, so its
	// values and column types are those the scan returns and only the filtering can differ.
	RunSql(*con_, "CREATE TABLE json_plain AS SELECT * FROM read_quarrix(" + Quote(index) + ")");
	// These forms mean different things to DuckDB: [#-1] is the last array element, /b/c is a
	// pointer to a nested key, and k.x without a leading $ is one key containing a dot. Splitting
	// them all at dots would look up the wrong key.
	const char *conditions[] = {
	    "doc->>'$.a[0]' = 'x1'", "json_extract_string(doc, '$.a[#-1]') = 'y'", "doc->>'$.b.c' = 'deep1'",
	    "json_extract_string(doc, '$.\"k.x\"') = 'dot1'", "json_extract_string(doc, 'k.x') = 'dot0'",
	    "json_extract_string(doc, '/b/c') = 'deep0'", "json_extract_string(doc, '$.b') = '{\"c\":\"deep1\"}'",
	    "json_extract_string(doc, '$.a') = '[\"x2\",\"y\"]'",
	};
	for (auto condition : conditions) {
		auto expected = SortedRows(*con_, std::string("SELECT id FROM json_plain WHERE ") + condition);
		// With no expected rows, a scan that lost everything would still compare equal, so each
		// condition must match something.
		EXPECT_FALSE(expected.empty()) << condition;
		EXPECT_EQ(SortedRows(*con_, "SELECT id FROM read_quarrix(" + Quote(index) + ") WHERE " + condition), expected)
		    << condition;
	}
}

TEST_F(PatternPushdown, ValuesARequestCannotCarryAreLeftToDuckDb) {
	// NaN and infinities (no JSON number), and alternatives or sets holding one of them
	const auto index = (dir_->path() / "odd_values").string();
	// Rows with i % 5 of 3 or 4 get i / 7, which is fractional division: i = 13 gives about 1.86.
	// The values 1.0 and 3.0 would come from i = 7 and i = 21, but those rows hold -inf and inf,
	// so the lists and alternatives below match through their special value alone.
	RunSql(*con_, "CREATE TABLE odd_src AS SELECT i AS id, (i % 4)::BIGINT AS b, CASE i % 5 WHEN 0 THEN 'nan'::DOUBLE WHEN 1 THEN 'inf'::DOUBLE WHEN 2 THEN '-inf'::DOUBLE "
	              "ELSE i / 7 END AS r FROM range(40) t(i)");
	WriteFixtureIndex(*con_, "SELECT * FROM odd_src", index);
	RunSql(*con_, "CREATE TABLE odd_plain AS SELECT * FROM read_quarrix(" + Quote(index) + ")");
	// DuckDB treats NaN as equal to itself and greater than infinity, so r > 'inf' returns the
	// eight NaN rows.
	const char *conditions[] = {
	    "r = 'nan'::DOUBLE", "r > 'inf'::DOUBLE", "r < 'inf'::DOUBLE", "r = '-inf'::DOUBLE",
	    "r IN (1.0, 'nan'::DOUBLE)", "r = 3 OR r = 'inf'::DOUBLE", "r >= 2 AND b <> 0", "r = 'nan'::DOUBLE OR b = 1",
	};
	for (auto condition : conditions) {
		auto expected = SortedRows(*con_, std::string("SELECT id FROM odd_plain WHERE ") + condition);
		EXPECT_FALSE(expected.empty()) << condition;
		EXPECT_EQ(SortedRows(*con_, "SELECT id FROM read_quarrix(" + Quote(index) + ") WHERE " + condition), expected)
		    << condition;
	}
}

} // namespace
} // namespace quarrix_test
