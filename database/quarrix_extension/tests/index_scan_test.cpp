// read_quarrix and quarrix_search through real SQL over indexes the hot writer made, against the same
// rows in a plain table.
#include "database/quarrix_extension/index_scan.hpp"
#include "database/quarrix_extension/storage_extension_info.hpp"
#include "database/quarrix_extension/tests/scan_test_support.hpp"

#include "duckdb/main/config.hpp"
#include "duckdb/main/tenant/tenant_hooks.hpp"

#include "quarrix-extension/quarrix-client/include/quarrix_client.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <utility>

using ::testing::HasSubstr;

namespace quarrix_test {
namespace {

// Runs read_quarrix and quarrix_search through SQL and compares the sorted rows with the same
// query over a plain table, or with the hits that ClientTopHits reads straight from the client's
// stream. Locate and Resolve call the name lookup directly, and the batch check and projection
// builder are also tested without SQL. The fixture's connection is shared by the suite, so tests
// that change its thread count reset it, and tests that register attached names do so under the
// registry's lock and erase them afterwards.
class IndexScan : public ScanFixture {};

//! quarrix_search's location for `argument`, inside a transaction of `con` as a bind takes it.
duckdb::SqlPath Locate(duckdb::Connection &con, const std::string &argument) {
	duckdb::SqlPath location;
	// The function passed in returns nothing, so the result leaves through the captured local.
	// What the lookup throws reaches the caller, which the EXPECT_THROW checks below rely on.
	con.context->RunFunctionInTransaction(
	    [&]() { location = duckdb::SearchIndexLocation(*con.context, argument); });
	return location;
}

//! What `argument` names for quarrix_search: the path of the index attached by that name, or the
//! argument itself taken as a path.
std::string Resolve(duckdb::Connection &con, const std::string &argument) {
	// For an attached name, written is the path of the attached index; for a path it is the
	// argument unchanged, so ./myidx stays ./myidx even though the checked form is absolute.
	return Locate(con, argument).written;
}

//! An attached location as a connection without a tenant names it: used as checked.
duckdb::SqlPath CheckedLocation(const std::string &path) {
	duckdb::SqlPath location;
	// Both fields are filled because the tests read both: Resolve returns written, and the checks
	// on Locate compare checked.
	location.written = path;
	location.checked = path;
	return location;
}

// The columns of the fixture rows as both sides can render them (the JSON object by its members).
const char *kComparable = "id, num, cnt, small, ratio, flag, ts::TIMESTAMP, tag, body";

TEST_F(IndexScan, ReadsEveryRowWithTheIndexTypesOnOneAndEightThreads) {
	// DESCRIBE turns the bound columns into rows, so names and types can be compared like data.
	// The order of the columns is not checked.
	auto types = SortedRows(*con_, "SELECT column_name || ' ' || column_type FROM (DESCRIBE SELECT * FROM read_quarrix(" +
	                                   Quote(MultiPath()) + "))");
	EXPECT_THAT(types, ::testing::UnorderedElementsAre("id BIGINT", "num BIGINT", "cnt UBIGINT", "small BIGINT",
	                                                   "ratio DOUBLE", "flag BOOLEAN", "ts TIMESTAMP",
	                                                   "tag VARCHAR", "body VARCHAR", "doc JSON"));
	// In src the doc column is a struct with fields user and n, while the index gives it back as
	// JSON, so each side takes the members out in its own way.
	const auto expected =
	    SortedRows(*con_, std::string("SELECT ") + kComparable + ", doc.user, doc.n FROM src");
	// Fixes the size of the expected side, so two empty results cannot pass as equal.
	ASSERT_EQ(expected.size(), kRows);
	for (const char *threads : {"1", "8"}) {
		RunSql(*con_, std::string("SET threads = ") + threads);
		for (const auto &path : {MultiPath(), SinglePath()}) {
			auto rows = SortedRows(*con_, std::string("SELECT ") + kComparable +
			                                  ", json_extract_string(doc, '$.user'), json_extract(doc, '$.n')::BIGINT "
			                                  "FROM read_quarrix(" + Quote(path) + ")");
			EXPECT_EQ(rows, expected) << path << " threads " << threads;
		}
	}
	RunSql(*con_, "RESET threads");
}

TEST_F(IndexScan, CountStarReadsNoColumnAndKeepsPredicates) {
	for (const auto &path : {MultiPath(), SinglePath()}) {
		const auto from = " FROM read_quarrix(" + Quote(path) + ")";
		// No column is named here, so the answer rests only on how many rows the scan reports. The
		// two filtered counts below then check that a numeric and a text condition still take
		// effect.
		EXPECT_EQ(SortedRows(*con_, "SELECT count(*)" + from), std::vector<std::string> {"5000"});
		EXPECT_EQ(SortedRows(*con_, "SELECT count(*)" + from + " WHERE num > 100"),
		          SortedRows(*con_, "SELECT count(*) FROM plain WHERE num > 100"));
		EXPECT_EQ(SortedRows(*con_, "SELECT count(*)" + from + " WHERE body LIKE '%disk%'"),
		          SortedRows(*con_, "SELECT count(*) FROM plain WHERE body LIKE '%disk%'"));
	}
	// The second argument caps the rows before they are counted, so the answer is 7 and not 5000.
	EXPECT_EQ(SortedRows(*con_, "SELECT count(*) FROM read_quarrix(" + Quote(MultiPath()) + ", 7)"),
	          std::vector<std::string> {"7"});
}

TEST_F(IndexScan, LimitGivesMatchingRowsUpToTheLimit) {
	// Which rows a limit keeps is not fixed, so only their number and their membership are
	// checked. A limit of 3000 has to cross segments of 1300 rows, and 10000 is more than the 5000
	// rows there are, so that case expects 5000.
	const std::vector<std::pair<int64_t, std::string>> cases = {
	    {0, ""}, {1, ""}, {10, ""}, {3000, ""}, {10000, ""}, {5, "num > 100"}, {50, "tag = 'alpha'"},
	    {2000, "flag AND cnt < 50000"}, {3, "body LIKE '%error%'"}, {100, "ts IS NULL OR ratio < 0"},
	};
	for (auto &[limit, where] : cases) {
		const std::string condition = where.empty() ? "" : " WHERE " + where;
		auto all = SortedRows(*con_, "SELECT * FROM plain" + condition);
		for (const auto &path : {MultiPath(), SinglePath()}) {
			auto rows = SortedRows(*con_, "SELECT * FROM read_quarrix(" + Quote(path) + ", " + std::to_string(limit) +
			                                  ")" + condition);
			// the limit counts rows that satisfy the whole WHERE clause
			EXPECT_EQ(rows.size(), std::min<size_t>(limit, all.size())) << limit << " " << where;
			// std::includes needs both ranges in the same order, which SortedRows provides. It
			// also counts duplicates, so a row returned twice fails when the plain table holds it
			// once.
			EXPECT_TRUE(std::includes(all.begin(), all.end(), rows.begin(), rows.end())) << limit << " " << where;
		}
	}
	// NULL: no limit
	EXPECT_EQ(SortedRows(*con_, "SELECT * FROM read_quarrix(" + Quote(MultiPath()) + ", NULL)"),
	          SortedRows(*con_, "SELECT * FROM plain"));
}

// A CTE read twice is computed once, whatever its MATERIALIZED hint: inlined, each read would be a scan
// with k rows of its own, each counting the conditions put on that read.
TEST_F(IndexScan, ACteReadTwiceIsComputedOnce) {
	for (const char *hint : {"", "NOT MATERIALIZED", "MATERIALIZED"}) {
		const std::string cte = std::string("WITH c AS ") + hint + " (SELECT * FROM read_quarrix(" + Quote(MultiPath()) +
		                        ", 5)) ";
		// The three branches split c into even, odd and NULL num; NULL % 2 is NULL, so neither of
		// the first two keeps such a row. One shared result of five rows therefore adds up to 5,
		// while three separate scans of five rows each could add up to 15.
		EXPECT_EQ(SortedRows(*con_, cte + "SELECT count(*) FROM (SELECT id FROM c WHERE num % 2 = 0 UNION ALL "
		                                  "SELECT id FROM c WHERE num % 2 <> 0 UNION ALL SELECT id FROM c WHERE num IS NULL)"),
		          std::vector<std::string> {"5"})
		    << hint;
		// Joined with itself on id, one shared result pairs each of its five rows with itself. Two
		// separate scans could keep different ids and pair fewer.
		EXPECT_EQ(SortedRows(*con_, cte + "SELECT count(*) FROM c a JOIN c b ON a.id = b.id"),
		          std::vector<std::string> {"5"})
		    << hint;
	}
}

TEST_F(IndexScan, NegativeLimitsAreRefused) {
	EXPECT_THAT(QueryError(*con_, "SELECT * FROM read_quarrix(" + Quote(MultiPath()) + ", -5)"),
	            HasSubstr("read_quarrix limit must be non-negative"));
	EXPECT_THAT(QueryError(*con_, "SELECT * FROM quarrix_search(" + Quote(MultiPath()) + ", 'disk', -1)"),
	            HasSubstr("quarrix_search limit must be non-negative"));
	// An empty error text means the statement succeeded: a NULL limit is accepted as no limit,
	// unlike a negative one.
	EXPECT_EQ(QueryError(*con_, "SELECT * FROM quarrix_search(" + Quote(MultiPath()) + ", 'disk', NULL)"), "");
	// The query argument is required. Only the function's name is looked for in the message, not
	// its wording.
	EXPECT_THAT(QueryError(*con_, "SELECT * FROM quarrix_search(" + Quote(MultiPath()) + ")"),
	            HasSubstr("quarrix_search"));
}

TEST_F(IndexScan, NullIndexOrQueryIsRefused) {
	// NULL has a meaning for the limit but none for the index or the query, and each message says
	// which argument was NULL.
	EXPECT_THAT(QueryError(*con_, "SELECT * FROM read_quarrix(NULL)"), HasSubstr("read_quarrix path must not be NULL"));
	EXPECT_THAT(QueryError(*con_, "SELECT * FROM quarrix_search(NULL, 'disk')"),
	            HasSubstr("quarrix_search index must not be NULL"));
	EXPECT_THAT(QueryError(*con_, "SELECT * FROM quarrix_search(" + Quote(MultiPath()) + ", NULL)"),
	            HasSubstr("quarrix_search query must not be NULL"));
}

void ReleaseEmptySchema(ArrowSchema *schema) {
	// In Arrow's C interface a null release pointer marks a structure as released. This schema
	// owns no memory, so there is nothing else to do.
	schema->release = nullptr;
}

TEST_F(IndexScan, AnIndexWithoutColumnsIsRefusedAtBind) {
	const auto path = (dir_->path() / "no-columns").string();
	ArrowSchema schema {};
	// "+s" is Arrow's format string for a struct. The rest of the schema is zeroed, so it has no
	// children and describes a table without columns.
	schema.format = "+s";
	schema.name = "";
	// A null release would say that the schema was already released, so even one that owns nothing
	// needs a callback.
	schema.release = ReleaseEmptySchema;
	auto writer = quarrix_hot_writer_create(path.c_str(), &schema, "{\"arena_bytes\":50000000,"
	                                        "\"commit_threshold_docs\":0,\"commit_threshold_secs\":0,\"text_fields\":[]}");
	if (!writer) {
		// Whether the writer accepts a schema without columns is up to the client. If it refuses,
		// there is no index to bind against, and the test is skipped rather than failed.
		GTEST_SKIP() << "the hot writer makes no index without columns: " << quarrix_last_error();
	}
	// The commit comes before the free so that the index is in place when read_quarrix binds to
	// it.
	ASSERT_EQ(quarrix_hot_writer_commit(writer, nullptr), 0) << quarrix_last_error();
	quarrix_hot_writer_free(writer);
	EXPECT_THAT(QueryError(*con_, "SELECT * FROM read_quarrix(" + Quote(path) + ")"),
	            HasSubstr("quarrix index at '" + path + "' has no columns"));
}

TEST_F(IndexScan, EachCallSiteNamesItsStep) {
	// Nothing is created at this path, so both functions fail while asking for the schema. Each
	// asks through a different client call, and the start of the message tells which one.
	const auto missing = Quote((dir_->path() / "no-such-index").string());
	EXPECT_THAT(QueryError(*con_, "SELECT * FROM read_quarrix(" + missing + ")"),
	            HasSubstr("quarrix_get_schema failed: "));
	EXPECT_THAT(QueryError(*con_, "SELECT * FROM quarrix_search(" + missing + ", 'disk')"),
	            HasSubstr("quarrix_get_search_schema failed: "));
	// a query the client cannot parse fails when its stream starts: one shared stream with a limit, one
	// per segment without
	EXPECT_THAT(QueryError(*con_, "SELECT * FROM quarrix_search(" + Quote(MultiPath()) + ", 'nosuchfield:x', 5)"),
	            HasSubstr("quarrix scan start failed: "));
	// Without a limit the same bad query is reported by the per-segment start, so the two messages
	// show which way the scan was taken.
	EXPECT_THAT(QueryError(*con_, "SELECT * FROM quarrix_search(" + Quote(MultiPath()) + ", 'nosuchfield:x')"),
	            HasSubstr("quarrix segment scan start failed: "));
}

TEST_F(IndexScan, EmptyQuerySearchScansEveryRowWithNullScores) {
	for (const auto &path : {MultiPath(), SinglePath()}) {
		const auto from = " FROM quarrix_search(" + Quote(path) + ", '')";
		// count(_score) skips NULLs, so 5000 rows with 0 scores means that every score is NULL.
		// typeof shows that the column keeps its FLOAT type all the same.
		EXPECT_EQ(SortedRows(*con_, "SELECT count(*), count(_score), typeof(any_value(_score))" + from),
		          std::vector<std::string> {"5000|0|FLOAT"});
		// _score is the one column that plain does not have, so it is taken out before whole rows
		// are compared.
		EXPECT_EQ(SortedRows(*con_, "SELECT * EXCLUDE (_score)" + from), SortedRows(*con_, "SELECT * FROM plain"));
	}
}

//! (id, score) of the client's own top hits, read from its search stream.
std::vector<std::pair<int64_t, float>> ClientTopHits(const std::string &path, const std::string &query, int64_t limit) {
	ArrowArrayStream stream;
	// The projection fixes the order of the columns, which the code below relies on: child 0 is id
	// and child 1 is _score.
	EXPECT_EQ(quarrix_search_stream(path.c_str(), query.c_str(), "[\"id\",\"_score\"]", limit, &stream, nullptr), 0)
	    << quarrix_last_error();
	std::vector<std::pair<int64_t, float>> hits;
	while (true) {
		ArrowArray batch;
		EXPECT_EQ(stream.get_next(&stream, &batch), 0);
		// An Arrow stream signals its end by a successful get_next that leaves release null, so
		// the end is not an error code. Such a batch holds nothing and must not be released.
		if (!batch.release) {
			break;
		}
		// For fixed-width Arrow columns buffers[1] holds the values, and the child's offset says
		// where its first row starts. buffers[0], the validity bitmap, is not read, so both
		// columns are taken to have no NULLs.
		auto ids = static_cast<const int64_t *>(batch.children[0]->buffers[1]) + batch.children[0]->offset;
		auto scores = static_cast<const float *>(batch.children[1]->buffers[1]) + batch.children[1]->offset;
		for (int64_t i = 0; i < batch.length; i++) {
			hits.emplace_back(ids[i], scores[i]);
		}
		// The hits were copied out above, because the buffers behind ids and scores are gone once
		// the batch is released.
		batch.release(&batch);
	}
	// The stream is released last, after its batches, and each of them exactly once.
	stream.release(&stream);
	return hits;
}

TEST_F(IndexScan, SearchTopHitsAgreeWithTheClient) {
	for (const auto &path : {MultiPath(), SinglePath()}) {
		for (const std::string query : {"disk", "body:error", "network OR timeout", "error warning"}) {
			for (int64_t limit : {1, 10, 100}) {
				auto expected = ClientTopHits(path, query, limit);
				// An empty expectation would let a search that finds nothing pass.
				ASSERT_FALSE(expected.empty()) << query;
				auto result = RunSql(*con_, "SELECT id, _score FROM quarrix_search(" + Quote(path) + ", " +
				                                Quote(query) + ", " + std::to_string(limit) + ")");
				std::vector<std::pair<int64_t, float>> hits;
				for (duckdb::idx_t r = 0; r < result->RowCount(); r++) {
					hits.emplace_back(result->GetValue(0, r).GetValue<int64_t>(),
					                  result->GetValue(1, r).GetValue<float>());
				}
				// Neither side is sorted, so this checks the ranking order as well as the ids, and
				// the scores must be equal to the last bit rather than nearly so.
				EXPECT_EQ(hits, expected) << path << " " << query << " " << limit;
			}
		}
	}
}

TEST_F(IndexScan, SearchWithoutLimitFindsEveryMatchOnOneAndEightThreads) {
	// the default tokenizer splits at every non-alphanumeric byte and lower-cases
	const auto expected =
	    SortedRows(*con_, "SELECT id FROM plain WHERE regexp_matches(lower(body), '(^|[^a-z0-9])disk([^a-z0-9]|$)')");
	// Makes sure that the pattern really selects rows. After lower(), Disk-full matches because
	// the hyphen ends the word, while a longer word such as diskette would not.
	ASSERT_GT(expected.size(), 100u);
	for (const char *threads : {"1", "8"}) {
		RunSql(*con_, std::string("SET threads = ") + threads);
		for (const auto &path : {MultiPath(), SinglePath()}) {
			EXPECT_EQ(SortedRows(*con_, "SELECT id FROM quarrix_search(" + Quote(path) + ", 'disk')"), expected);
			// An explicit NULL limit must behave like an omitted one.
			EXPECT_EQ(SortedRows(*con_, "SELECT id FROM quarrix_search(" + Quote(path) + ", 'disk', NULL)"), expected);
			EXPECT_EQ(SortedRows(*con_, "SELECT count(*) FROM quarrix_search(" + Quote(path) + ", 'disk')"),
			          std::vector<std::string> {std::to_string(expected.size())});
			// one search per segment scores as the client's search over the whole index does
			auto client = ClientTopHits(path, "disk", -1);
			// The client takes -1 as no limit, although the SQL functions refuse it. Its hits are
			// written as id|score, the form SortedRows gives, with the score rendered by the
			// engine so that the texts can be equal.
			std::vector<std::string> client_rows;
			for (auto &[id, score] : client) {
				client_rows.push_back(std::to_string(id) + "|" + duckdb::Value::FLOAT(score).ToString());
			}
			// Without a limit the order of the rows is not part of the check, so both sides are
			// sorted.
			std::sort(client_rows.begin(), client_rows.end());
			EXPECT_EQ(SortedRows(*con_, "SELECT id, _score FROM quarrix_search(" + Quote(path) + ", 'disk')"),
			          client_rows);
		}
	}
	RunSql(*con_, "RESET threads");
}

TEST_F(IndexScan, GlobReadsSeveralIndexFolders) {
	const auto folder = dir_->path() / "glob";
	// At 700 rows to a segment, the 1800 rows of part-a need three segments and the 3200 rows of
	// part-b need five, so the glob covers several folders with several segments each.
	FixtureIndexOptions options;
	options.text_fields = FixtureTextFields();
	options.rows_per_segment = 700;
	WriteFixtureIndex(*con_, "SELECT * FROM src WHERE id < 1800", (folder / "part-a").string(), options);
	WriteFixtureIndex(*con_, "SELECT * FROM src WHERE id >= 1800", (folder / "part-b").string(), options);
	const auto glob = Quote((folder / "part-*").string());
	EXPECT_EQ(SortedRows(*con_, "SELECT * FROM read_quarrix(" + glob + ")"), SortedRows(*con_, "SELECT * FROM plain"));
	EXPECT_EQ(SortedRows(*con_, "SELECT id, tag FROM read_quarrix(" + glob + ") WHERE num BETWEEN -50 AND 50"),
	          SortedRows(*con_, "SELECT id, tag FROM plain WHERE num BETWEEN -50 AND 50"));
	EXPECT_EQ(SortedRows(*con_, "SELECT count(*) FROM read_quarrix(" + glob + ")"), std::vector<std::string> {"5000"});
	// The limit holds for the glob as a whole: 25 rows in all, not 25 from each of the two
	// folders.
	auto limited = SortedRows(*con_, "SELECT * FROM read_quarrix(" + glob + ", 25)");
	EXPECT_EQ(limited.size(), 25u);
	// The two folders together hold the same rows as the multi-segment index, so the same ids must
	// match. Scores are not compared here.
	EXPECT_EQ(SortedRows(*con_, "SELECT id FROM quarrix_search(" + glob + ", 'disk')"),
	          SortedRows(*con_, "SELECT id FROM quarrix_search(" + Quote(MultiPath()) + ", 'disk')"));
	// A glob that matches no folder is an error, not an empty result.
	EXPECT_THAT(QueryError(*con_, "SELECT * FROM read_quarrix(" + Quote((folder / "nothing-*").string()) + ")"),
	            HasSubstr("quarrix_get_schema failed: no index matches"));
}

TEST_F(IndexScan, IndexArgumentIsAPathOrAnAttachedName) {
	auto info = duckdb::FindQuarrixStorageInfo(duckdb::DBConfig::GetConfig(*db_->instance));
	ASSERT_NE(info, nullptr);
	{
		// The test writes the registry directly instead of running ATTACH, so it takes the lock
		// itself. The block ends the guard before the lookups below begin.
		std::lock_guard<std::mutex> guard(info->lock);
		info->attached_indexes["myidx"] = CheckedLocation(MultiPath());
	}
	// Only the exact bare name finds the entry. The lookup is case-sensitive, so MYIDX stays a
	// path, and so does anything with a slash or a leading dot, even when its last part is myidx.
	const std::vector<std::pair<std::string, std::string>> cases = {
	    {"myidx", MultiPath()},   {"./myidx", "./myidx"}, {"/data/myidx", "/data/myidx"}, {"sub/myidx", "sub/myidx"},
	    {"MYIDX", "MYIDX"},       {"other", "other"},     {"s3://b/myidx", "s3://b/myidx"},
	    {".myidx", ".myidx"},
	};
	for (auto &[argument, expected] : cases) {
		EXPECT_EQ(Resolve(*con_, argument), expected) << argument;
	}
	// the location handed to the client is the one checked for this use
	EXPECT_EQ(Locate(*con_, "myidx").checked, MultiPath());
	// For a path, checked is absolute and normalized: ./myidx becomes the current directory joined
	// with myidx. weakly_canonical accepts a path that does not exist, as this one need not.
	EXPECT_EQ(Locate(*con_, "./myidx").checked, std::filesystem::weakly_canonical(std::filesystem::current_path() / "myidx").string());
	// an empty argument is a path, and no path at all
	EXPECT_THROW(Resolve(*con_, ""), duckdb::InvalidInputException);
	// The attached name has to work through SQL as well as through the direct lookup.
	EXPECT_EQ(SortedRows(*con_, "SELECT id FROM quarrix_search('myidx', 'disk')"),
	          SortedRows(*con_, "SELECT id FROM quarrix_search(" + Quote(MultiPath()) + ", 'disk')"));
	{
		std::lock_guard<std::mutex> guard(info->lock);
		info->attached_indexes.erase("myidx");
	}
	// With the entry gone the same word is taken as a path again, so the failure comes from
	// fetching the schema and not from the name lookup.
	EXPECT_THAT(QueryError(*con_, "SELECT * FROM quarrix_search('myidx', 'disk')"),
	            HasSubstr("quarrix_get_search_schema failed: "));
}

TEST_F(IndexScan, SegmentsWithoutMatchesAreSkipped) {
	// the rows are written in id order, 1300 to a segment: these conditions empty whole segments
	for (const char *threads : {"1", "8"}) {
		RunSql(*con_, std::string("SET threads = ") + threads);
		// With ids from 0, the first segment holds 0 to 1299 and the second 1300 to 2599, so 1400
		// to 1500 lies in the second alone. 4990 and up lies in the last segment, and id < 0
		// matches in none. A segment wrongly ruled out would show as missing rows.
		for (const char *where : {"id < 100", "id BETWEEN 1400 AND 1500", "id >= 4990", "id < 0"}) {
			EXPECT_EQ(SortedRows(*con_, "SELECT * FROM read_quarrix(" + Quote(MultiPath()) + ") WHERE " + where),
			          SortedRows(*con_, std::string("SELECT * FROM plain WHERE ") + where))
			    << where;
		}
	}
	RunSql(*con_, "RESET threads");
}

// Paths pass the connection's file rules before the client sees them; an index the rules keep out is
// refused with the engine's permission error, not read.
TEST_F(IndexScan, PathsOutsideTheFileRulesAreRefused) {
	const auto allowed = dir_->path() / "allowed";
	std::filesystem::create_directories(allowed);
	// The link lies inside the allowed folder but leads out of it, so comparing the path's text
	// alone would let it through.
	std::filesystem::create_directory_symlink(MultiPath(), allowed / "link-out");
	// A database of its own, because external access is switched off for the whole instance and
	// cannot be switched on again while it runs.
	duckdb::DuckDB db(nullptr);
	duckdb::Connection con(db);
	// The allowed folders must be set first: once external access is off, the engine refuses to
	// change them.
	RunSql(con, "SET allowed_directories = [" + Quote(allowed.string()) + "]");
	RunSql(con, "SET enable_external_access = false");
	// Four ways to the same index outside the folder: named directly, through .., through the
	// link, and through a glob. In the last, the two .. steps after the star climb out of allowed
	// again before multi is named.
	for (const auto &path : {MultiPath(), (allowed / ".." / "multi").string(), (allowed / "link-out").string(),
	                         (allowed / "*" / ".." / ".." / "multi").string()}) {
		EXPECT_THAT(QueryError(con, "SELECT count(*) FROM read_quarrix(" + Quote(path) + ")"),
		            HasSubstr("Permission Error"))
		    << path;
		EXPECT_THAT(QueryError(con, "SELECT count(*) FROM quarrix_search(" + Quote(path) + ", 'disk')"),
		            HasSubstr("Permission Error"))
		    << path;
	}
	EXPECT_THAT(QueryError(con, "SELECT count(*) FROM read_quarrix('http://example.invalid/idx')"),
	            HasSubstr("Permission Error"));
	// inside the allowed folder the same index reads as usual
	FixtureIndexOptions options;
	options.text_fields = FixtureTextFields();
	// Written through the fixture's unrestricted connection and read through the restricted one,
	// so only the read is subject to the rules.
	WriteFixtureIndex(*con_, "SELECT * FROM src WHERE id < 50", (allowed / "inside").string(), options);
	EXPECT_EQ(SortedRows(con, "SELECT count(*) FROM read_quarrix(" + Quote((allowed / "inside").string()) + ")"),
	          std::vector<std::string> {"50"});
}

// A tenant reaches the indexes it attached (stored under its prefix) by the name it wrote, never another
// tenant's.
TEST_F(IndexScan, AttachedNamesFollowTheTenantRules) {
	auto info = duckdb::FindQuarrixStorageInfo(duckdb::DBConfig::GetConfig(*db_->instance));
	ASSERT_NE(info, nullptr);
	duckdb::Connection tenant_a(*db_);
	duckdb::Connection tenant_b(*db_);
	RunSql(tenant_a, "SET vesperline.tenant_id = 'alpha'");
	// a name that is no attached index is a path beneath the tenant's base
	RunSql(tenant_b, "SET vesperline.base_path = " + Quote(dir_->path().string()));
	RunSql(tenant_b, "SET vesperline.tenant_id = 'beta'");
	RunSql(tenant_a, "SELECT 1");
	RunSql(tenant_b, "SELECT 1");
	// The name under which this tenant's attachment is stored. It has to differ from the plain
	// name, or the two entries below would overwrite each other.
	const auto stored_a = duckdb::TenantMapDatabaseName(*tenant_a.context, "myidx");
	ASSERT_NE(stored_a, "myidx");
	{
		std::lock_guard<std::mutex> guard(info->lock);
		// The same written name leads to two different indexes, so the path that comes back tells
		// which entry was used.
		info->attached_indexes["myidx"] = CheckedLocation(MultiPath());
		info->attached_indexes[stored_a] = CheckedLocation(SinglePath());
	}
	// Tenant alpha gets its own entry. Beta has none, so the word stays a path instead of falling
	// back to the plain entry, and beta cannot use alpha's stored name either. The connection
	// without a tenant sees the plain entry.
	EXPECT_EQ(Resolve(tenant_a, "myidx"), SinglePath());
	EXPECT_EQ(Resolve(tenant_b, "myidx"), "myidx");
	EXPECT_THROW(Resolve(tenant_b, stored_a), std::exception);
	EXPECT_EQ(Resolve(*con_, "myidx"), MultiPath());
	{
		std::lock_guard<std::mutex> guard(info->lock);
		info->attached_indexes.erase("myidx");
		info->attached_indexes.erase(stored_a);
	}
}

void NoRelease(ArrowArray *array) {
	// The arrays in the test below live on the stack and own nothing, so releasing one only marks
	// it as released.
	array->release = nullptr;
}

// Batches are read by position with the bound types: one that does not fit is refused before any
// column of it is touched.
TEST(QuarrixBatchCheck, RefusesBatchesThatDoNotFitTheProjection) {
	// The state is filled by hand with two columns. The arrays get no buffers, so the check must
	// settle everything from counts, lengths, pointers and release marks, without reading a
	// column's values.
	duckdb::QuarrixGlobalState global;
	global.has_projection = true;
	global.stream_names = {"a", "b"};
	global.stream_types = {duckdb::LogicalType::BIGINT, duckdb::LogicalType::VARCHAR};
	ArrowArray a {}, b {}, batch {};
	a.length = b.length = batch.length = 3;
	a.release = b.release = batch.release = NoRelease;
	ArrowArray *children[2] = {&a, &b};
	batch.n_children = 2;
	batch.children = children;
	// The undamaged batch has to pass first; otherwise the refusals below would prove nothing
	// about the single faults.
	EXPECT_NO_THROW(duckdb::CheckQuarrixBatch(global, batch));

	// Each entry damages one thing through captured references, so it acts on the batch as it
	// stands when fault() is called and not when the list is built.
	const std::vector<std::pair<std::string, std::function<void()>>> faults = {
	    {"one column", [&] { batch.n_children = 1; }},
	    {"three columns", [&] { batch.n_children = 3; }},
	    {"no children", [&] { batch.children = nullptr; }},
	    {"a null child", [&] { children[1] = nullptr; }},
	    {"a released child", [&] { a.release = nullptr; }},
	    {"a short child", [&] { b.length = 2; }},
	    {"a long child", [&] { a.length = 4; }},
	    {"a negative length", [&] { batch.length = -1; }},
	};
	// The batch is made whole again before each fault, so that faults do not add up. Without this,
	// the missing children of one case would hide whether the later length cases are noticed.
	for (auto &[what, fault] : faults) {
		batch.n_children = 2;
		batch.children = children;
		batch.length = a.length = b.length = 3;
		a.release = NoRelease;
		children[0] = &a;
		children[1] = &b;
		fault();
		EXPECT_THROW(duckdb::CheckQuarrixBatch(global, batch), duckdb::InvalidInputException) << what;
	}
	// without a projection only the row count is read
	global.has_projection = false;
	// Five rows and no children would be refused with a projection. Without one it is a valid
	// batch, since a scan that needs no column has only rows to count.
	batch.length = 5;
	batch.n_children = 0;
	batch.children = nullptr;
	EXPECT_NO_THROW(duckdb::CheckQuarrixBatch(global, batch));
}

TEST_F(IndexScan, ProjectionJsonNamesScannedIndexColumns) {
	const duckdb::vector<std::string> names = {"title", "bo\"dy", "n"};
	// Ids are positions in names, and each name is written as a JSON string, so the quote inside
	// bo"dy comes out escaped.
	EXPECT_EQ(duckdb::BuildProjectionJson({0, 1}, names), "[\"title\",\"bo\\\"dy\"]");
	// The row id is no column of the index, so it is left out, and the others keep the order of
	// the scan: ids 2 and 0 give n, then title.
	EXPECT_EQ(duckdb::BuildProjectionJson({2, duckdb::COLUMN_IDENTIFIER_ROW_ID, 0}, names), "[\"n\",\"title\"]");
	// A scan that needs no column asks for an empty list, which is still valid JSON.
	EXPECT_EQ(duckdb::BuildProjectionJson({duckdb::COLUMN_IDENTIFIER_EMPTY}, names), "[]");
}

TEST_F(IndexScan, AStreamThatNoLongerFitsTheBoundColumnsIsRefused) {
	const auto path = (dir_->path() / "reshaped").string();
	WriteFixtureIndex(*con_, "SELECT id, tag FROM src WHERE id < 100", path);
	// Prepare binds the scan now, with id as BIGINT and tag as VARCHAR. Those types are what the
	// stream is held against later.
	auto prepared = con_->Prepare("SELECT id, tag FROM read_quarrix(" + Quote(path) + ")");
	ASSERT_FALSE(prepared->HasError()) << prepared->GetError();
	// the same location now holds an index whose columns have other types
	quarrix_index_cache_clear();
	const auto other = (dir_->path() / "reshaped-other").string();
	// The names stay the same and only the types change places, so a check by name or by number of
	// columns would not notice the swap.
	WriteFixtureIndex(*con_, "SELECT tag AS id, id AS tag FROM src WHERE id < 100", other);
	// The old folder goes first, because a directory cannot be renamed onto one that still has
	// files in it.
	std::filesystem::remove_all(path);
	std::filesystem::rename(other, path);
	auto result = prepared->Execute();
	ASSERT_TRUE(result->HasError());
	// The message names the first column that differs, with the type found and the type bound: id
	// now holds the text of tag.
	EXPECT_THAT(result->GetError(), HasSubstr("quarrix scan: the stream's column 'id' is VARCHAR, the scan was bound for BIGINT"));
	// Drops what the client cached for this path, so that later tests do not meet it.
	quarrix_index_cache_clear();
}

} // namespace
} // namespace quarrix_test
