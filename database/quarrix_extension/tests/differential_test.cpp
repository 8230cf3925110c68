// Indexes made by COPY and INSERT against the table they came from: random tables (raw and tokenized
// text with unicode, integers at their extremes, floats with signed zeros, NaN and infinities,
// timestamps of every unit with sub-second parts, JSON text and STRUCT objects with nested members,
// NULLs in every column) are copied into an index of one segment and into one of several, then random
// WHERE clauses (JSON paths, casts, LIKE, IN, OR/NOT, projections, aggregates, top-N and read_quarrix's
// own limit) run through read_quarrix and attached tables and over the table itself: the multisets of
// rows must be equal. Generated query shapes around read_quarrix(path, k) (limit_shapes.hpp) give the
// table's answer for what the README says k counts, or its refusal.
//
// A short seeded run by default; QX_DIFFERENTIAL_QUERIES sets the queries per source and
// QX_DIFFERENTIAL_SEED the seed, for a longer run (each failure names the seed and the statement).
#include "database/quarrix_extension/tests/limit_shapes.hpp"
#include "database/quarrix_extension/tests/random_clauses.hpp"
#include "database/quarrix_extension/tests/scan_test_support.hpp"

#include "platform/testing/temp_dir.hpp"
#include "quarrix-extension/quarrix-client/include/quarrix_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

namespace quarrix_test {
namespace {

unsigned EnvNumber(const char *name, unsigned fallback) {
	const char *text = std::getenv(name);
	return text && *text ? static_cast<unsigned>(std::strtoul(text, nullptr, 10)) : fallback;
}

//! Instants at both ends of the nanosecond range an index holds (its first and last seconds are partial).
const std::string kEdgeInstants = "['1677-09-21 00:12:43.145225', '1677-09-21 00:12:43.9', '1677-09-21 00:12:44', "
                                  "'1677-09-21 00:12:44.000001', '2262-04-11 23:47:16.854775', "
                                  "'2262-04-11 23:47:16.1', '2262-04-11 23:47:16', '2262-04-11 23:47:15.999999']";

//! A seeded table of every kind of value, `rows` rows.
std::string SourceTableSql(unsigned seed, unsigned rows) {
	const std::string s = std::to_string(seed);
	auto h = [&](int k) {
		return "hash(i, " + s + ", " + std::to_string(k) + ")";
	};
	auto pick = [&](int k, const std::string &list) {
		return list + "[(" + h(k) + " % len(" + list + "))::INTEGER + 1]";
	};
	const std::string words =
	    "['alpha', 'Alpha', 'ALPHA', 'alphabet', 'Beta', 'gamma ray', 'straße', 'Straße', 'ÄRGER', 'ärger', "
	    "'日本語', '😀 smile', 'zeta_1', '50%', 'a\\b', 'it''s', '', ' lead', 'x.y*z(', 'δέλτα']";
	const std::string body_words = "['disk', 'Full', 'error', 'warning', 'Net', 'timeout', 'retry', 'Disk-full', "
	                               "'alpha', 'quota', 'Straße', '日本']";
	const std::string users = "['bob', 'Bob', 'alice', 'Carol', 'dave smith', 'ÉVE', '3', 'true', '']";
	const std::string keys = "['v1', 'v2', 'V1', 'v1 v2', 'ü']";
	std::string sql = "CREATE OR REPLACE TABLE src AS SELECT i::BIGINT AS id, ";
	sql += "CASE WHEN " + h(1) + " % 9 = 0 THEN NULL ELSE " + pick(2, words) + " END AS word, ";
	sql += "CASE WHEN " + h(3) + " % 11 = 0 THEN NULL ELSE array_to_string(list_transform(range((" + h(3) +
	       " % 4)::BIGINT + 1), k -> " + body_words + "[(hash(i, " + s +
	       ", 100 + k) % 12)::INTEGER + 1]), ' ') END AS body, ";
	sql += "CASE WHEN " + h(4) + " % 8 = 0 THEN NULL ELSE ((" + h(4) + " % 2001)::INTEGER - 1000) END AS n, ";
	sql += "CASE WHEN " + h(5) + " % 10 = 0 THEN NULL WHEN " + h(5) +
	       " % 7 = 0 THEN [-9223372036854775808, 9223372036854775807, 0, -1][(" + h(6) +
	       " % 4)::INTEGER + 1] ELSE (" + h(5) + " % 100000)::BIGINT - 50000 END AS big, ";
	sql += "CASE WHEN " + h(7) + " % 12 = 0 THEN NULL ELSE (" + h(7) + " % 1000)::UBIGINT END AS cnt, ";
	sql += "CASE WHEN " + h(8) + " % 9 = 0 THEN NULL WHEN " + h(8) + " % 31 = 0 THEN ['-0.0'::DOUBLE, 'nan', 'inf', "
	       "'-inf', 'inf'::DOUBLE - 'inf'::DOUBLE][(" + h(9) + " % 5)::INTEGER + 1] ELSE ((" + h(8) + " % 4001)::DOUBLE - 2000) / 16 END AS f, ";
	sql += "CASE WHEN " + h(10) + " % 10 = 0 THEN NULL ELSE ((" + h(10) + " % 201)::FLOAT - 100) / 4 END AS f32, ";
	sql += "CASE WHEN " + h(11) + " % 7 = 0 THEN NULL ELSE " + h(11) + " % 2 = 0 END AS flag, ";
	// sub-second parts, whole seconds, and instants before 1970
	// and the first and last instants an index holds, around their partial seconds
	sql += "CASE WHEN " + h(12) + " % 9 = 0 THEN NULL WHEN " + h(12) + " % 13 = 0 THEN " + pick(28, kEdgeInstants) +
	       "::TIMESTAMP WHEN " + h(12) + " % 5 = 0 THEN TIMESTAMP '2020-01-01' + "
	       "to_seconds((" + h(13) + " % 1000)::BIGINT) ELSE TIMESTAMP '1969-12-31 23:50:00' + to_microseconds((" + h(13) +
	       " % 2000000000)::BIGINT) END AS ts, ";
	sql += "CASE WHEN " + h(14) + " % 9 = 0 THEN NULL ELSE (TIMESTAMP '2021-06-30' + to_milliseconds((" + h(14) +
	       " % 100000)::BIGINT))::TIMESTAMP_MS END AS ts_ms, ";
	sql += "CASE WHEN " + h(15) + " % 9 = 0 THEN NULL ELSE make_timestamp_ns(1600000000000000000 + (" + h(15) +
	       " % 5000000000)::BIGINT) END AS ts_ns, ";
	// JSON text: members missing, null, numbers of several forms, strings that look like numbers
	sql += "CASE WHEN " + h(16) + " % 10 = 0 THEN NULL ELSE json_object('user', " + pick(17, users) +
	       ", 'n', [to_json(" + h(18) + " % 10), to_json((" + h(18) + " % 10)::DOUBLE / 2), to_json((" + h(18) +
	       " % 10)::VARCHAR), 'null'::JSON][(" + h(19) + " % 4)::INTEGER + 1], 'nested', json_object('k', " +
	       pick(20, keys) + ", 'deep', json_object('z', (" + h(21) + " % 3)::INTEGER)), 'tags', ['a', " + pick(22, keys) +
	       "])::VARCHAR END AS js, ";
	sql += "CASE WHEN " + h(23) + " % 10 = 0 THEN NULL ELSE {'user': " + pick(24, users) + ", 'n': CASE WHEN " + h(25) +
	       " % 6 = 0 THEN NULL ELSE (" + h(25) + " % 10)::BIGINT END, 'nested': {'k': " + pick(26, keys) +
	       ", 'x': (" + h(27) + " % 9)::DOUBLE / 2}} END AS doc ";
	sql += "FROM range(" + std::to_string(rows) + ") r(i)";
	return sql;
}

class Differential : public ::testing::Test {
protected:
	void SetUp() override {
		quarrix_index_cache_clear();
		seed_ = EnvNumber("QX_DIFFERENTIAL_SEED", 20261217);
		queries_ = EnvNumber("QX_DIFFERENTIAL_QUERIES", 40);
		random_.Seed(seed_);
		RunSql(con_, SourceTableSql(seed_, 800));
		single_ = (dir_.path() / "single").string();
		multi_ = (dir_.path() / "multi").string();
		// one COPY; two COPYs into one index and INSERTs through its attached table
		RunSql(con_, "COPY src TO " + Quote(single_) + " (FORMAT quarrix, text_fields 'body')");
		RunSql(con_, "COPY (SELECT * FROM src WHERE id % 4 = 0) TO " + Quote(multi_) +
		                 " (FORMAT quarrix, text_fields 'body')");
		RunSql(con_, "COPY (SELECT * FROM src WHERE id % 4 = 1) TO " + Quote(multi_) + " (FORMAT quarrix)");
		RunSql(con_, "ATTACH " + Quote(single_) + " AS sq (TYPE quarrix)");
		RunSql(con_, "ATTACH " + Quote(multi_) + " AS mq (TYPE quarrix)");
		for (int part : {2, 3}) {
			RunSql(con_, "INSERT INTO mq.main.mq SELECT * REPLACE (to_json(doc)::VARCHAR AS doc) FROM src WHERE id % 4 = " +
			                 std::to_string(part));
		}
		// the brute-force side: the rows with the types the index gives them back; an object's JSON text
		// as the index writes it (its members in key order), checked member by member below
		RunSql(con_, "CREATE TABLE ref AS SELECT s.* REPLACE (f32::DOUBLE AS f32, n::BIGINT AS n, i.doc AS doc) "
		             "FROM src s JOIN (SELECT id, doc FROM read_quarrix(" + Quote(single_) + ")) i USING (id)");
		sources_ = {"read_quarrix(" + Quote(single_) + ")", "read_quarrix(" + Quote(multi_) + ")", "sq.main.sq",
		            "mq.main.main"};
	}

	void TearDown() override {
		RunSql(con_, "DETACH sq");
		RunSql(con_, "DETACH mq");
		quarrix_index_cache_clear();
	}

	std::string Pick(const std::vector<std::string> &items) {
		return random_.Pick(items);
	}

	std::string Literal(const std::string &column) {
		// values the rows hold, and some they do not
		auto held = SortedRows(con_, "SELECT DISTINCT " + column + " FROM ref WHERE " + column + " IS NOT NULL AND hash(" +
		                                 column + ") % 97 = " + std::to_string(random_.Next() % 97) + " LIMIT 1");
		if (!held.empty() && random_.Next() % 3 != 0) {
			auto &text = held[0];
			if (column == "word" || column == "body") {
				return Quote(text);
			}
			if (column.rfind("ts", 0) == 0) {
				return "TIMESTAMP " + Quote(text);
			}
			if (column == "f" || column == "f32") {
				return "'" + text + "'::DOUBLE";
			}
			return text;
		}
		if (column == "word") {
			return Pick({"'alpha'", "'ALPHA'", "'straße'", "''", "'50%'", "'zzz'", "'日本語'", "'it''s'"});
		}
		if (column == "body") {
			return Pick({"'disk'", "'disk Full'", "'error'", "'Disk-full'", "'zzz'"});
		}
		if (column.rfind("ts", 0) == 0) {
			return Pick({"TIMESTAMP '2020-01-01 00:00:01'", "TIMESTAMP '1969-12-31 23:59:59.5'",
			             "TIMESTAMP '1970-01-01 00:10:00.000001'", "TIMESTAMP '2021-06-30 00:00:50.5'",
			             "TIMESTAMP '2020-09-13 12:26:41.123456'", "TIMESTAMP '1677-09-21 00:12:43.145225'",
			             "TIMESTAMP '1677-09-21 00:12:43.5'", "TIMESTAMP '1677-09-21 00:12:44'",
			             "TIMESTAMP '2262-04-11 23:47:16.854775'", "TIMESTAMP '2262-04-11 23:47:16.5'"});
		}
		if (column == "f" || column == "f32") {
			return Pick({"0", "-0.0", "0.5", "-12.25", "'nan'::DOUBLE", "'inf'::DOUBLE", "'-inf'::DOUBLE",
			             "('inf'::DOUBLE - 'inf'::DOUBLE)", "1e-9", "-1e300", "1e308"});
		}
		if (column == "cnt") {
			return Pick({"0", "999", "18446744073709551615"});
		}
		return Pick({"0", "-1", "1", "-1000", "99999999", "9223372036854775807", "-9223372036854775808"});
	}

	std::string Comparison() {
		return random_.Comparison();
	}

	std::string Pattern() {
		return random_.Pattern({"al", "Al", "alpha", "stra", "ß", "日本", "disk", "ful", "50\\%", "_", "a", "ärg", "ÄRG",
		                        "o", "b", "v1", "x.y"});
	}

	//! A text-valued expression: raw and tokenized columns, JSON members of the text and object columns.
	std::string TextValue() {
		return "(" + PickTextValue() + ")";
	}

	std::string PickTextValue() {
		return Pick({"word", "body", "js->>'$.user'", "json_extract_string(js, '$.nested.k')", "doc->>'$.user'",
		             "json_extract_string(doc, '$.nested.k')", "js->'$.nested'->>'k'", "doc->'nested'->>'k'",
		             "js->>'$.n'", "doc->>'$.n'", "doc->>'$.nested.x'", "json_extract_string(js, '$.tags')",
		             "js->>'$.missing'"});
	}

	std::string JsonAtom() {
		switch (random_.Next() % 6) {
		case 0:
			return TextValue() + " " + Comparison() + " " +
			       Pick({"'bob'", "'Bob'", "'v1'", "'v2'", "'v1 v2'", "'3'", "'3.0'", "'1.5'", "'1'", "'1.0'", "'true'", "''",
			             "'ÉVE'", "'éve'",
			             "'[\"a\",\"v1\"]'"});
		case 1:
			return Pick({"(js->>'$.n')::INT", "(doc->>'$.n')::INT", "TRY_CAST(js->>'$.n' AS DOUBLE)",
			             "(doc->>'$.nested.x')::DOUBLE", "json_extract(js, '$.nested.deep.z')::BIGINT",
			             "((js->'$.nested'->>'deep')::JSON->>'z')::INT"}) +
			       " " + Comparison() + " " + Pick({"0", "3", "5", "2.5", "-1"});
		case 2:
			return TextValue() + Pick({" IN ('bob', 'alice', 'v2')", " IN ('3', '1.5', 'V1')", " NOT IN ('bob', '')"});
		case 3:
			return TextValue() + Pick({" IS NULL", " IS NOT NULL"});
		case 4:
			return Pick({"contains(", "prefix(", "suffix(", "starts_with("}) + TextValue() + ", " +
			       Pick({"'b'", "'Bo'", "'v1'", "'ü'", "'al'", "'1'"}) + ")";
		default:
			return Pick({"json_extract(js, '$.n') = '3'", "(js->'$.user') = '\"bob\"'", "(doc->'$.nested') IS NOT NULL",
			             "json_extract_string(doc, '$.nested') LIKE '%v1%'", "js LIKE '%bob%'", "doc LIKE '%\"n\":3%'"});
		}
	}

	std::string Atom() {
		switch (random_.Next() % 12) {
		case 0:
		case 1:
			return random_.Compared(Pick({"id", "n", "big", "cnt", "f", "f32", "ts", "ts_ms", "ts_ns"}), literal_);
		case 2:
			return random_.Compared(Pick({"word", "body"}), literal_, false);
		case 3:
			return Pick({"id", "n", "big", "cnt", "f", "f32", "flag", "ts", "ts_ms", "ts_ns", "word", "body", "js", "doc"}) +
			       Pick({" IS NULL", " IS NOT NULL"});
		case 4:
			return random_.InList(Pick({"n", "big", "word", "f", "ts", "ts_ns", "cnt"}), literal_);
		case 5:
			return random_.Between(Pick({"n", "f", "ts", "ts_ms", "big"}), literal_);
		case 6:
		case 7:
			return TextValue() + Pick({" LIKE ", " LIKE ", " NOT LIKE ", " ILIKE "}) + Quote(Pattern()) +
			       (random_.Next() % 5 == 0 ? " ESCAPE '\\'" : "");
		case 8:
		case 9:
			return JsonAtom();
		case 10:
			return Pick({"flag", "NOT flag", "flag = false"});
		default:
			return Pick({"lower(word) = 'alpha'", "n = id % 7", "f > n", "word || 'x' = 'alphax'", "length(body) > 12",
			             "ts::DATE = DATE '2020-01-01'", "epoch_us(ts) % 1000000 <> 0", "upper(js->>'$.user') = 'BOB'"});
		}
	}

	std::string Predicate(int depth) {
		return random_.Predicate(depth, [this] { return Atom(); });
	}

	std::string Select(unsigned kind, const std::string &from, const std::string &where) {
		switch (kind) {
		case 0:
			return "SELECT * FROM " + from + " WHERE " + where;
		case 1:
			return "SELECT count(*) FROM " + from + " WHERE " + where;
		case 2:
			return "SELECT id, ts, ts_ms, ts_ns, f FROM " + from + " WHERE " + where;
		case 3:
			return "SELECT id, word, js, doc FROM " + from + " WHERE " + where;
		case 4:
			return "SELECT count(n), sum(big), min(ts), max(ts_ns), max(word), count(DISTINCT doc) FROM " + from +
			       " WHERE " + where;
		default:
			// a top-N: its dynamic filter reaches the scan
			return "SELECT id, n FROM " + from + " WHERE " + where + " ORDER BY n DESC NULLS LAST, id LIMIT 7";
		}
	}

	std::string Context(const std::string &sql) const {
		return sql + "\n(seed " + std::to_string(seed_) + ")";
	}

	plat::testing::TempDir dir_;
	duckdb::DuckDB db_ {nullptr};
	duckdb::Connection con_ {db_};
	std::string single_;
	std::string multi_;
	std::vector<std::string> sources_;
	unsigned seed_ = 0;
	unsigned queries_ = 0;
	RandomClauses random_;
	const RandomClauses::Literal literal_ = [this](const std::string &column) { return Literal(column); };
};

TEST_F(Differential, IndexesHoldTheCopiedRowsWithTheirTypes) {
	const auto types = SortedRows(con_, "SELECT column_name || ' ' || column_type FROM (DESCRIBE ref)");
	for (auto &source : sources_) {
		EXPECT_EQ(SortedRows(con_, "SELECT column_name || ' ' || column_type FROM (DESCRIBE SELECT * FROM " + source + ")"),
		          types)
		    << source;
		EXPECT_EQ(SortedRows(con_, "SELECT * FROM " + source), SortedRows(con_, "SELECT * FROM ref")) << source;
	}
	const auto members = SortedRows(con_, "SELECT id, doc.user, doc.n, doc.nested.k, doc.nested.x FROM src");
	for (auto &source : sources_) {
		EXPECT_EQ(SortedRows(con_, "SELECT id, doc->>'$.user', (doc->'$.n')::BIGINT, doc->>'$.nested.k', "
		                           "(doc->'$.nested.x')::DOUBLE FROM " + source),
		          members)
		    << source;
	}
	EXPECT_NE(SortedRows(con_, "SELECT count(*) FROM ref WHERE epoch_us(ts) % 1000000 <> 0")[0], "0");
}

// Clauses that once lost rows or failed under push-down, each over every projection, then random ones.
const char *const kKnownClauses[] = {
    "js->>'$.user' = 'bob'",
    "json_extract_string(js, '$.nested.k') = 'v1'",
    "js->>'$.n' = '3'",
    "js->>'$.user' LIKE 'b%'",
    "js->'$.nested'->>'k' = 'v2'",
    "(js->>'$.n')::INT > 5",
    "doc->>'$.user' = 'bob'",
    "doc->'$.nested'->>'k' = 'v2'",
    "(doc->>'$.n')::INT > 5",
    "doc->>'$.nested.x' = '1.0'",
    "ts > TIMESTAMP '1970-01-01 00:10:00.5'",
    "ts_ns = TIMESTAMP_NS '2020-09-13 12:26:41.123456789' OR ts_ms < TIMESTAMP '2021-06-30 00:00:01.5'",
    "word = '' OR word = 'straße'",
    "f > 0",
    "f >= -1e300 AND f <> 0",
    "f > -0.0 OR f < 0.0",
    "ts >= TIMESTAMP '1677-09-21 00:12:43.145225'",
    "ts > TIMESTAMP '1677-09-21 00:12:43.5'",
    "ts BETWEEN TIMESTAMP '1677-09-21 00:12:43.145225' AND TIMESTAMP '1677-09-21 00:12:44'",
    "ts <= TIMESTAMP '2262-04-11 23:47:16.5' AND ts > TIMESTAMP '2262-04-11 23:47:15.5'",
};

TEST_F(Differential, RandomWhereClausesMatchTheTable) {
	const unsigned known = sizeof(kKnownClauses) / sizeof(kKnownClauses[0]) * 6;
	for (unsigned q = 0; q < known + queries_; q++) {
		const auto where = q < known ? std::string(kKnownClauses[q / 6]) : Predicate(2);
		const auto kind = q < known ? q % 6 : random_.Next() % 6;
		const auto expected = SortedRows(con_, Select(kind, "ref", where));
		RunSql(con_, std::string("SET threads = ") + (q % 2 ? "4" : "1"));
		for (auto &source : sources_) {
			const auto sql = Select(kind, source, where);
			ASSERT_EQ(SortedRows(con_, sql), expected) << Context(sql);
		}
	}
	RunSql(con_, "RESET threads");
}

// read_quarrix(path, limit): at most `limit` rows, each satisfying the whole WHERE clause, and
// min(limit, matching rows) of them, whichever conditions reach the index.
TEST_F(Differential, LimitCountsRowsThatSatisfyTheWholeWhereClause) {
	std::vector<std::string> clauses = {"word = 'alpha'", "lower(word) = 'alpha'", "word = 'alpha' OR id = 5",
	                                    "js->>'$.user' = 'bob'", "ts > TIMESTAMP '1970-01-01 00:10:00.5'",
	                                    "(js->>'$.n')::INT > 5", "f = 0", "word LIKE 'al%' AND n > 0", "true"};
	for (unsigned q = 0; q < queries_ / 4; q++) {
		clauses.push_back(Predicate(2));
	}
	for (auto &where : clauses) {
		const auto matching = SortedRows(con_, "SELECT * FROM ref WHERE " + where);
		for (auto &path : {single_, multi_}) {
			for (unsigned limit : {0u, 1u, 5u, 100000u}) {
				const auto sql =
				    "SELECT * FROM read_quarrix(" + Quote(path) + ", " + std::to_string(limit) + ") WHERE " + where;
				const auto rows = SortedRows(con_, sql);
				ASSERT_EQ(rows.size(), std::min<size_t>(limit, matching.size())) << Context(sql);
				ASSERT_TRUE(std::includes(matching.begin(), matching.end(), rows.begin(), rows.end())) << Context(sql);
			}
		}
	}
}

// Conditions the engine plans as joins above the scan (semi, anti and mark joins, a correlated
// subquery, a long IN list inside an OR): the limit still counts rows that satisfy all of them.
TEST_F(Differential, LimitCountsRowsAfterConditionsPlannedAsJoins) {
	RunSql(con_, "CREATE TABLE pick AS SELECT id FROM ref WHERE id % 3 = 0 OR word = 'alpha'");
	const std::vector<std::string> clauses = {
	    "id IN (SELECT id FROM pick)",
	    "EXISTS (SELECT 1 FROM pick p WHERE p.id = q.id)",
	    "id = ANY (SELECT id FROM pick)",
	    "id NOT IN (SELECT id FROM pick)",
	    "NOT EXISTS (SELECT 1 FROM pick p WHERE p.id = q.id) AND n > 0",
	    "n > (SELECT avg(n) FROM ref r WHERE r.word = q.word)",
	    "id IN (1, 5, 9, 13, 17, 21, 400) OR word = 'none'",
	    "(id IN (SELECT id FROM pick) OR f > 0) AND ts > TIMESTAMP '1970-01-01'",
	};
	for (auto &where : clauses) {
		const auto matching = SortedRows(con_, "SELECT * FROM ref q WHERE " + where);
		for (auto &path : {single_, multi_}) {
			for (unsigned limit : {1u, 5u, 100000u}) {
				RunSql(con_, std::string("SET threads = ") + (limit == 5 ? "4" : "1"));
				const auto sql = "SELECT * FROM read_quarrix(" + Quote(path) + ", " + std::to_string(limit) +
				                 ") q WHERE " + where;
				const auto rows = SortedRows(con_, sql);
				ASSERT_EQ(rows.size(), std::min<size_t>(limit, matching.size())) << Context(sql);
				ASSERT_TRUE(std::includes(matching.begin(), matching.end(), rows.begin(), rows.end())) << Context(sql);
			}
		}
	}
	RunSql(con_, "RESET threads");
}

// read_quarrix(path, k) in generated query shapes against the table with the README's definition of
// what k counts: with k the number of those rows every shape gives the table's answer; with a smaller k
// the shapes whose answer does not depend on which rows are taken give the table's answer over any k
// of them, the others no more than with all of them; a call inside a correlated subquery or LATERAL
// join is refused. The shapes in order, then random ones.
TEST_F(Differential, LimitCountsWhatTheQueryTextSays) {
	RunSql(con_, "CREATE TABLE pick AS SELECT id AS pid FROM ref WHERE id % 3 = 0 OR word = 'alpha'");
	RunSql(con_, "CREATE TABLE two AS SELECT * FROM (VALUES (1), (2)) t(x)");
	const unsigned shapes = sizeof(kLimitShapes) / sizeof(kLimitShapes[0]);
	for (unsigned q = 0; q < shapes + queries_; q++) {
		const auto &shape = kLimitShapes[q < shapes ? q : random_.Next() % shapes];
		const auto condition = random_.Next() % 4 == 0 ? std::string("true") : Predicate(1);
		auto fill = [&](std::string text, const std::string &source) {
			for (auto [mark, value] : {std::pair {"{S}", source}, std::pair {"{C}", condition}}) {
				for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark, at + value.size())) {
					text.replace(at, 3, value);
				}
			}
			return text;
		};
		const auto counted = fill(shape.counted, "");
		const uint64_t matching = shape.outcome == LimitShape::REFUSED
		                              ? 5
		                              : std::stoull(SortedRows(con_, "SELECT count(*) FROM ref q WHERE " + counted)[0]);
		for (auto &path : {single_, multi_}) {
			RunSql(con_, std::string("SET threads = ") + (q % 2 ? "4" : "1"));
			int64_t all_rows_answer = -1;
			for (uint64_t k : {matching, uint64_t(random_.Next() % 7)}) {
				const auto sql = fill(shape.text, "read_quarrix(" + Quote(path) + ", " + std::to_string(k) + ") q");
				if (shape.outcome != LimitShape::ANSWERED) {
					const auto error = QueryError(con_, sql);
					if (shape.outcome == LimitShape::REFUSED || !error.empty()) {
						ASSERT_NE(error.find("use a LIMIT clause"), std::string::npos) << Context(sql) << "\n" << error;
						continue;
					}
				}
				const auto rows = SortedRows(con_, sql);
				// ordered, so that the engine reads the same k rows wherever it plans them twice
				const auto limited = "(SELECT * FROM ref q WHERE " + counted + " ORDER BY id LIMIT " + std::to_string(k) + ") q";
				const auto expected = SortedRows(con_, fill(shape.text, limited));
				ASSERT_EQ(rows.size(), 1u) << Context(sql);
				// a count, or a sum over no rows
				const int64_t answer = rows[0] == "NULL" ? 0 : std::stoll(rows[0]);
				if (k == matching || shape.uniform) {
					ASSERT_EQ(rows, expected) << Context(sql);
					all_rows_answer = k == matching ? answer : all_rows_answer;
				} else {
					ASSERT_LE(answer, all_rows_answer) << Context(sql);
				}
			}
		}
	}
	RunSql(con_, "RESET threads");
}

// Without the optimizer no condition reaches the index and nothing places a limit: the clauses still
// give the table's rows, and read_quarrix(path, limit), which could no longer count after them, is
// refused rather than answered short.
TEST_F(Differential, WithTheOptimizerOffClausesMatchTheTable) {
	RunSql(con_, "PRAGMA disable_optimizer");
	const unsigned known = sizeof(kKnownClauses) / sizeof(kKnownClauses[0]);
	for (unsigned q = 0; q < known + queries_ / 4; q++) {
		const auto where = q < known ? std::string(kKnownClauses[q]) : Predicate(2);
		const auto kind = q < known ? q % 6 : random_.Next() % 6;
		const auto expected = SortedRows(con_, Select(kind, "ref", where));
		for (auto &source : sources_) {
			const auto sql = Select(kind, source, where);
			ASSERT_EQ(SortedRows(con_, sql), expected) << Context(sql);
		}
	}
	const auto error =
	    QueryError(con_, "SELECT * FROM read_quarrix(" + Quote(single_) + ", 5) WHERE word = 'alpha'");
	EXPECT_NE(error.find("with the optimizer disabled"), std::string::npos) << error;
	EXPECT_NE(error.find("use a LIMIT clause"), std::string::npos) << error;
	RunSql(con_, "PRAGMA enable_optimizer");
}

// STRUCT and MAP objects through COPY and through INSERT into an attached index read back as written: a
// NULL object as NULL, an empty one as {}, members by their values; what JSON cannot hold exactly
// (NaN, infinities, integers beyond 64 bits) and text that is no JSON object are refused naming the
// column and the row.
TEST_F(Differential, JsonObjectsReadBackAsWrittenOrAreRefused) {
	RunSql(con_, "CREATE TABLE objs AS SELECT * FROM (VALUES "
	             "(1, {'user': 'bob', 'x': 1.5, 'h': 9223372036854775807::HUGEINT}, MAP {'a': 1, 'b': 2}), "
	             "(2, NULL, NULL), "
	             "(3, {'user': NULL, 'x': -0.25, 'h': -9223372036854775808::HUGEINT}, MAP {}), "
	             "(4, {'user': '', 'x': 1e300, 'h': 18446744073709551615::HUGEINT}, MAP {'c': NULL})) t(id, st, m)");
	const auto objects = (dir_.path() / "objects").string();
	RunSql(con_, "COPY objs TO " + Quote(objects) + " (FORMAT quarrix)");
	RunSql(con_, "ATTACH " + Quote(objects) + " AS oq (TYPE quarrix)");
	RunSql(con_, "INSERT INTO oq.main.oq SELECT id + 10, st, m FROM objs");
	const auto read_back = "SELECT id, st IS NULL, st->>'$.user', (st->'$.x')::DOUBLE, (st->'$.h')::HUGEINT, "
	                       "m IS NULL, m::VARCHAR, json_keys(m) FROM ";
	const auto expected = SortedRows(con_, std::string(read_back) + "(SELECT id, to_json(st) AS st, to_json(m) AS m "
	                                                                 "FROM objs UNION ALL SELECT id + 10, to_json(st), "
	                                                                 "to_json(m) FROM objs)");
	for (auto &source : {"read_quarrix(" + Quote(objects) + ")", std::string("oq.main.oq")}) {
		EXPECT_EQ(SortedRows(con_, read_back + source), expected) << source;
		EXPECT_EQ(SortedRows(con_, "SELECT id FROM " + source + " WHERE st IS NULL"),
		          (std::vector<std::string> {"12", "2"}))
		    << source;
		EXPECT_EQ(SortedRows(con_, "SELECT id FROM " + source + " WHERE st->>'$.user' = 'bob'"),
		          (std::vector<std::string> {"1", "11"}))
		    << source;
	}

	const struct {
		const char *value;
		const char *problem;
	} refused[] = {
	    {"{'user': 'x', 'x': 'nan'::DOUBLE, 'h': 1::HUGEINT}", "NaN or infinite"},
	    {"{'user': 'x', 'x': 'inf'::DOUBLE - 'inf'::DOUBLE, 'h': 1::HUGEINT}", "NaN or infinite"},
	    {"{'user': 'x', 'x': '-inf'::DOUBLE, 'h': 1::HUGEINT}", "NaN or infinite"},
	    {"{'user': 'x', 'x': 1, 'h': 12345678901234567890123::HUGEINT}", "12345678901234567890123"},
	    {"{'user': 'x', 'x': 1, 'h': -9223372036854775809::HUGEINT}", "-9223372036854775809"},
	    {"{'user': 'x', 'x': 123456789012345.678::DECIMAL(18, 3), 'h': 1::HUGEINT}",
	     "123456789012345.678 has more digits than a double holds"},
	    {"{'user': 'x', 'x': 1, 'h': 1::HUGEINT, 'j': '{\"a\": {\"k\": 1, \"k\": 2}}'::JSON}",
	     "the key \"k\" is repeated"},
	};
	for (auto &item : refused) {
		const auto rows = std::string("SELECT * FROM (VALUES (1, NULL), (2, ") + item.value + ")) t(id, st)";
		const auto copied = QueryError(con_, "COPY (" + rows + ") TO " + Quote((dir_.path() / "refused").string()) +
		                                         " (FORMAT quarrix)");
		EXPECT_NE(copied.find("column \"st\", row 2"), std::string::npos) << copied;
		EXPECT_NE(copied.find(item.problem), std::string::npos) << copied;
		const auto inserted = QueryError(con_, "INSERT INTO oq.main.oq (id, st) SELECT * FROM (" + rows + ")");
		EXPECT_NE(inserted.find("column \"st\", row 2"), std::string::npos) << inserted;
		EXPECT_NE(inserted.find(item.problem), std::string::npos) << inserted;
	}
	for (auto text : {"'[1,2,3]'", "'42'", "'\"bob\"'", "'null'"}) {
		const auto error = QueryError(con_, std::string("INSERT INTO oq.main.oq (id, m) VALUES (7, '{}'), (8, ") + text +
		                                        ")");
		EXPECT_NE(error.find("column \"m\", row 2: the value is not a JSON object"), std::string::npos) << error;
	}
	// repeated keys, whose first value the engine reads, at every level; digits a double does not hold
	const struct {
		const char *text;
		const char *problem;
	} refused_text[] = {
	    {R"('{"a": 1, "a": 2}')", "the key \"a\" is repeated in an object"},
	    {R"('{"o": {"k": 1, "k": 2}}')", "the key \"k\" is repeated in an object"},
	    {R"('{"l": [0, {"k": 1, "k": 1}]}')", "the key \"k\" is repeated in an object"},
	    {R"('{"d": 0.30000000000000001}')", "the number 0.30000000000000001 has more digits than a double holds"},
	    {R"('{"d": 1e-400}')", "the number 1e-400 has more digits than a double holds"},
	};
	for (auto &item : refused_text) {
		const auto error = QueryError(con_, std::string("INSERT INTO oq.main.oq (id, m) VALUES (7, '{}'), (8, ") +
		                                        item.text + ")");
		EXPECT_NE(error.find(std::string("column \"m\", row 2: ") + item.problem), std::string::npos) << error;
	}
	const auto not_json = QueryError(con_, "INSERT INTO oq.main.oq (id, m) VALUES (8, 'not json')");
	EXPECT_FALSE(not_json.empty());
	// the refused statements left the index as it was
	EXPECT_EQ(SortedRows(con_, "SELECT count(*) FROM oq.main.oq"), (std::vector<std::string> {"8"}));
	RunSql(con_, "DETACH oq");
}

// Objects through INSERT (as text) and COPY (as a STRUCT, members in its order): the engine's JSON
// functions find in what reads back what they find in the text written, members sorted by key at
// every level, numbers of every form with their values.
TEST_F(Differential, JsonObjectsReadBackAsTheEngineReadsTheWrittenText) {
	const std::vector<std::string> texts = {
	    R"({"b": 1, "a": {"d": 1.50, "c": [2, {"z": 0.1, "y": 1e2, "x": -0.0}]}, "Z": "é"})",
	    R"({"y": 9223372036854775807, "z": -9223372036854775808, "w": 18446744073709551615})",
	    R"({"s": "straße", "e": {}, "l": [], "n": null, "t": true, "u": [[{"k": [1.25e-3]}]]})",
	    R"({"d": 123456789012345.67, "m": 1.7976931348623157e308, "f": 5e-324, "g": 2.5E+3})",
	};
	const std::vector<std::string> paths = {"$.b", "$.a.d", "$.a.c[0]", "$.a.c[1].y", "$.a.c[1].x", "$.a.c[1].z",
	                                        "$.Z", "$.y", "$.z", "$.w", "$.s", "$.e", "$.l", "$.n", "$.t",
	                                        "$.u[0][0].k", "$.d", "$.m", "$.f", "$.g", "$.missing"};
	const auto objects = (dir_.path() / "written").string();
	RunSql(con_, "CREATE TABLE written (id BIGINT, doc VARCHAR)");
	for (size_t i = 0; i < texts.size(); i++) {
		RunSql(con_, "INSERT INTO written VALUES (" + std::to_string(i) + ", " + Quote(texts[i]) + ")");
	}
	// COPY writes a STRUCT of the first object's members in their written order
	RunSql(con_, "COPY (SELECT 100 AS id, {'b': 1, 'a': {'d': 1.50, 'c': 'x'}, 'Z': 'é'} AS doc) TO " + Quote(objects) +
	                 " (FORMAT quarrix)");
	RunSql(con_, "ATTACH " + Quote(objects) + " AS wq (TYPE quarrix)");
	RunSql(con_, "INSERT INTO wq.main.wq SELECT id, doc FROM written");
	RunSql(con_, "INSERT INTO written VALUES (100, '{\"b\": 1, \"a\": {\"d\": 1.50, \"c\": \"x\"}, \"Z\": \"é\"}')");
	std::string read = "SELECT id, json_keys(doc)";
	std::string expected = "SELECT id, list_sort(json_keys(doc::JSON))";
	for (auto &path : paths) {
		read += ", json_extract(doc, " + Quote(path) + ")::VARCHAR";
		expected += ", json_extract(doc::JSON, " + Quote(path) + ")::VARCHAR";
	}
	const auto want = SortedRows(con_, expected + " FROM written");
	for (auto &source : {"read_quarrix(" + Quote(objects) + ")", std::string("wq.main.wq")}) {
		EXPECT_EQ(SortedRows(con_, read + " FROM " + source), want) << source;
	}
	RunSql(con_, "DETACH wq");
}

// A TIMESTAMPTZ column reads back as TIMESTAMP: the instant's UTC wall clock, whatever the session's
// time zone when written or read.
TEST_F(Differential, TimestampWithTimeZoneReadsBackAsItsUtcWallClock) {
	const auto stamps = (dir_.path() / "stamps").string();
	RunSql(con_, "SET TimeZone = 'Asia/Kolkata'");
	RunSql(con_, "COPY (SELECT * FROM (VALUES (1, TIMESTAMPTZ '2024-01-01 12:00:00.25+05'), (2, TIMESTAMPTZ "
	             "'2024-06-30 23:30:00-02:30'), (3, NULL)) t(id, stamp)) TO " + Quote(stamps) + " (FORMAT quarrix)");
	RunSql(con_, "SET TimeZone = 'America/New_York'");
	const std::vector<std::string> utc = {"1|2024-01-01 07:00:00.25", "2|2024-07-01 02:00:00", "3|NULL"};
	EXPECT_EQ(SortedRows(con_, "SELECT id, stamp FROM read_quarrix(" + Quote(stamps) + ")"), utc);
	EXPECT_EQ(SortedRows(con_, "SELECT typeof(stamp) FROM read_quarrix(" + Quote(stamps) + ") LIMIT 1"),
	          (std::vector<std::string> {"TIMESTAMP"}));
	RunSql(con_, "RESET TimeZone");
}

} // namespace
} // namespace quarrix_test
