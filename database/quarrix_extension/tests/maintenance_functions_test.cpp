// quarrix_clone_without_keys, quarrix_cache_clear, quarrix_cache_drop and quarrix_ram_cache_stats
// through real SQL. Indexes are written by the client's hot writer from DuckDB query results, and
// DuckDB over a plain table of the same rows is the oracle.

#include "platform/text/sql_literal.hpp"
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "database/quarrix_extension/client_call.hpp"
#include "database/quarrix_extension/hot_writer_config.hpp"
#include "duckdb.hpp"
#include "duckdb/common/arrow/arrow_converter.hpp"
#include "duckdb/main/client_context.hpp"
#include "platform/testing/temp_dir.hpp"
#include "quarrix-extension/quarrix-client/include/quarrix_client.h"

namespace {

namespace fs = std::filesystem;
using duckdb::Connection;
using duckdb::DuckDB;
using duckdb::idx_t;

// The value comes back with its quotes on, so callers splice it into SQL as it is and add none of
// their own.
std::string Quote(const std::string &text) {
	return plat::sql_string_literal(text);
}

// A failed statement is recorded with its SQL text, but the test runs on and the failed result is
// still returned; callers that cannot continue without rows assert again on what they get.
duckdb::unique_ptr<duckdb::MaterializedQueryResult> Exec(Connection &con, const std::string &sql) {
	auto result = con.Query(sql);
	EXPECT_FALSE(result->HasError()) << sql << ": " << result->GetError();
	return result;
}

//! Writes an index at `path`: one commit (one segment) per SELECT, all of the same columns.
void WriteIndex(Connection &con, const fs::path &path, const std::vector<std::string> &segments,
                const std::vector<std::string> &text_fields = {}) {
	// The same client properties convert the schema and every chunk, so the arrays keep the layout
	// that the schema announces.
	auto props = con.context->GetClientProperties();
	QuarrixHotWriter *writer = nullptr;
	for (const auto &sql : segments) {
		auto result = Exec(con, sql);
		ASSERT_FALSE(result->HasError());
		// The writer is made from the first SELECT's column types and names, which is why later
		// segments must produce the same columns. Options such as `text_fields` are likewise fixed
		// at this point.
		if (!writer) {
			ArrowSchema schema;
			duckdb::ArrowConverter::ToArrowSchema(&schema, result->types, result->names, props);
			duckdb::HotWriterConfig config;
			config.text_fields = text_fields;
			writer = quarrix_hot_writer_create(path.c_str(), &schema, duckdb::WriteHotWriterConfig(config).c_str());
			// The schema still belongs to this function after the create call. It is released
			// before the assertion, because a failed ASSERT returns at once and would skip the
			// release.
			schema.release(&schema);
			ASSERT_NE(writer, nullptr) << quarrix_last_error();
		}
		// Each chunk travels as a stream of its own with a freshly converted schema. From there on
		// only the stream is released here, not the schema or the batch separately.
		while (auto chunk = result->Fetch()) {
			ArrowSchema schema;
			ArrowArray batch;
			ArrowArrayStream stream;
			duckdb::ArrowConverter::ToArrowSchema(&schema, result->types, result->names, props);
			duckdb::ArrowConverter::ToArrowArray(*chunk, &batch, props, {});
			duckdb::MakeOneBatchArrowStream(schema, batch, stream);
			const int64_t rows = quarrix_hot_writer_write(writer, &stream);
			// By the Arrow C convention a released stream has a null `release`, so this frees the
			// stream only if the writer has not done so. It comes before the assertion so that a
			// failed write does not leak it.
			if (stream.release) {
				stream.release(&stream);
			}
			ASSERT_EQ(rows, static_cast<int64_t>(chunk->size())) << quarrix_last_error();
		}
		ASSERT_EQ(quarrix_hot_writer_commit(writer, nullptr), 0) << quarrix_last_error();
	}
	quarrix_hot_writer_free(writer);
}

//! The columns `read_quarrix` binds for the index at `path`; the bind opens the index through the
//! client's cache of opened indexes.
std::vector<std::string> BoundNames(Connection &con, const fs::path &path) {
	// Preparing without executing is enough to learn the columns, and it reads no rows. The names
	// therefore show which opened index the bind used, even if another folder now lies at the
	// path.
	auto prepared = con.Prepare("SELECT * FROM read_quarrix(" + Quote(path.string()) + ")");
	if (prepared->HasError()) {
		// The error takes the place of the names, so a comparison with the expected columns fails
		// and prints the reason.
		return {"error: " + prepared->GetError()};
	}
	return std::vector<std::string>(prepared->GetNames().begin(), prepared->GetNames().end());
}

//! Every file and folder below `dir`, relative; the meta lock file, which every reader of an index
//! (a search, a copy) may create, left out.
std::set<std::string> Listing(const fs::path &dir) {
	// A sorted set makes two listings comparable whatever order the directory is walked in. Only
	// names are compared, so a file rewritten in place would go unnoticed.
	std::set<std::string> out;
	for (const auto &entry : fs::recursive_directory_iterator(dir)) {
		if (entry.path().filename() != ".quarrix-meta.lock") {
			out.insert(fs::relative(entry.path(), dir).string());
		}
	}
	return out;
}

// Counts through the client directly rather than through `read_quarrix`, which gives the tests a
// second way to look at an index besides SQL.
int64_t CountMatches(const fs::path &path, const std::string &request) {
	return quarrix_count_matches(path.c_str(), request.c_str());
}

// The id is pasted into the JSON without escaping, so it must hold no quote or backslash. "k8"
// gives {"filters":[{"field":"id","type":"equal","value":"k8"}]}.
std::string IdEquals(const std::string &id) {
	return R"({"filters":[{"field":"id","type":"equal","value":")" + id + R"("}]})";
}

// With no filter every document counts, those without an id included, so this gives the size of an
// index.
constexpr const char *kAll = R"({"filters":[]})";

// Three segments: ids repeat across segments, some rows have no id.
const std::vector<std::string> kDocSegments = {
    "SELECT 'k' || i AS id, i::BIGINT AS n, 'body of ' || i AS body FROM range(0, 10) t(i)",
    "SELECT 'k' || i AS id, i::BIGINT AS n, 'again ' || i AS body FROM range(5, 20) t(i)",
    "SELECT CASE WHEN i % 4 = 0 THEN NULL ELSE 'k' || i END AS id, i::BIGINT AS n, NULL::VARCHAR AS body "
    "FROM range(12, 30) t(i)",
};

// Each test gets its own folder and its own in-memory database. Members are destroyed in reverse
// order, so the connection and the database go before `tmp_`; keep `tmp_` declared first.
class MaintenanceFunctionsTest : public ::testing::Test {
protected:
	plat::testing::TempDir tmp_;
	DuckDB db_{nullptr};
	Connection con_{db_};

	//! An index of two rows whose second column is named `column`.
	void WriteNamed(const fs::path &path, const std::string &column) {
		// The column name goes in as a bare identifier, so it must need no quoting. The ids are x0
		// and x1, and only the column name tells two such indexes apart.
		WriteIndex(con_, path, {"SELECT 'x' || i AS id, i::BIGINT AS " + column + " FROM range(2) t(i)"});
	}
};

TEST_F(MaintenanceFunctionsTest, FunctionsAreRegisteredVolatileWithTheirSignatures) {
	auto result = Exec(con_, "SELECT function_name, parameter_types::VARCHAR, return_type, stability "
	                         "FROM duckdb_functions() WHERE function_name LIKE 'quarrix_c%' OR "
	                         "function_name = 'quarrix_ram_cache_stats' ORDER BY function_name");
	// The name pattern also catches functions added later under the same prefix, so a new one
	// fails here until it is listed below. The sort by name is what lines the rows up with
	// `expected`.
	ASSERT_EQ(result->RowCount(), 4u);
	const std::vector<std::vector<std::string>> expected = {
	    {"quarrix_cache_clear", "[]", "BOOLEAN", "VOLATILE"},
	    {"quarrix_cache_drop", "[VARCHAR]", "BOOLEAN", "VOLATILE"},
	    {"quarrix_clone_without_keys", "[VARCHAR, VARCHAR, VARCHAR, VARCHAR]", "BIGINT", "VOLATILE"},
	    {"quarrix_ram_cache_stats", "[]", "VARCHAR", "VOLATILE"},
	};
	for (size_t row = 0; row < expected.size(); row++) {
		for (size_t col = 0; col < 4; col++) {
			EXPECT_EQ(result->GetValue(col, row).ToString(), expected[row][col]) << row << "," << col;
		}
	}
	// All four arguments are required: there is no overload that leaves out the key list.
	EXPECT_TRUE(con_.Query("SELECT quarrix_clone_without_keys('a', 'b', 'c')")->HasError());
}

TEST_F(MaintenanceFunctionsTest, CloneWithANullArgumentIsNullAndTouchesNoFile) {
	const auto source = tmp_ / "src";
	WriteIndex(con_, source, {kDocSegments[0]});
	const auto before = Listing(tmp_.path());
	const auto dest = tmp_ / "copy";
	const std::string s = Quote(source.string()), d = Quote(dest.string());

	// constants (folded by the binder) and NULLs met row by row, in every position
	for (const auto &sql : {"SELECT quarrix_clone_without_keys(" + s + ", " + d + ", 'id', NULL)",
	                        "SELECT quarrix_clone_without_keys(NULL, " + d + ", 'id', '[]')"}) {
		auto result = Exec(con_, sql);
		ASSERT_EQ(result->RowCount(), 1u);
		EXPECT_TRUE(result->GetValue(0, 0).IsNull()) << sql;
	}
	// Each row has exactly one NULL, and together they cover all four positions. The last row also
	// names a destination in a missing folder: it must give NULL and not an error, so the NULL has
	// to win over any use of the paths.
	Exec(con_, "CREATE TABLE calls AS SELECT * FROM (VALUES "
	           "(NULL, " + d + ", 'id', '[\"k1\"]'), (" + s + ", NULL, 'id', '[\"k1\"]'), "
	           "(" + s + ", " + d + ", NULL, '[\"k1\"]'), (" + s + ", " + d + ", 'id', NULL), "
	           "(" + s + ", '/nonexistent/dir/copy', 'id', NULL)) t(s, d, f, k)");
	auto result = Exec(con_, "SELECT quarrix_clone_without_keys(s, d, f, k) FROM calls");
	ASSERT_EQ(result->RowCount(), 5u);
	for (idx_t row = 0; row < 5; row++) {
		EXPECT_TRUE(result->GetValue(0, row).IsNull()) << row;
	}
	EXPECT_FALSE(fs::exists(dest));
	EXPECT_EQ(Listing(tmp_.path()), before);
}

TEST_F(MaintenanceFunctionsTest, CloneRefusedByFileAccessSettingsBeforeAnyCopy) {
	const auto source = tmp_ / "a" / "src";
	WriteIndex(con_, source, {kDocSegments[0]});
	fs::create_directories(tmp_ / "b");
	const auto before = Listing(tmp_.path());
	const auto dest = tmp_ / "b" / "copy";
	const std::string call =
	    "SELECT quarrix_clone_without_keys(" + Quote(source.string()) + ", " + Quote(dest.string()) + ", 'id', '[]')";

	// A clone reads one path and writes another, so permission for one folder alone must not be
	// enough. The allowed case stays last because it leaves a copy behind, which would break the
	// listing comparison of a refused case after it.
	const struct {
		const char *name;
		std::vector<std::string> allowed_directories;
		bool refused;
	} cases[] = {
	    {"external access off", {}, true},
	    {"only the source's folder allowed", {(tmp_ / "a").string()}, true},
	    {"only the destination's folder allowed", {(tmp_ / "b").string()}, true},
	    {"both folders allowed", {(tmp_ / "a").string(), (tmp_ / "b").string()}, false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		// DuckDB does not let a running database turn external access back on, so each case needs
		// a new one.
		DuckDB db(nullptr);
		Connection con(db);
		std::string dirs;
		for (const auto &dir : c.allowed_directories) {
			dirs += (dirs.empty() ? "" : ", ") + Quote(dir);
		}
		// The folders must be set first: once external access is off, DuckDB refuses changes to
		// this list.
		Exec(con, "SET allowed_directories = [" + dirs + "]");
		Exec(con, "SET enable_external_access = false");
		auto result = con.Query(call);
		if (c.refused) {
			ASSERT_TRUE(result->HasError());
			EXPECT_EQ(result->GetErrorType(), duckdb::ExceptionType::PERMISSION);
			EXPECT_EQ(result->GetErrorObject().RawMessage(), "Index cloning is disabled for these paths");
			EXPECT_EQ(Listing(tmp_.path()), before);
		} else {
			ASSERT_FALSE(result->HasError()) << result->GetError();
			// An empty key list leaves nothing out, so all 10 rows of the first segment are
			// copied.
			EXPECT_EQ(result->GetValue(0, 0).GetValue<int64_t>(), 10);
		}
	}
	// A NUL byte would shorten the path the client sees after the check: refused before any copy.
	fs::remove_all(dest);
	auto nul = con_.Query("SELECT quarrix_clone_without_keys(" + Quote(source.string()) + ", " +
	                      Quote((tmp_ / "b").string() + "/..") + " || chr(0) || 'x', 'id', '[]')");
	// Cut at the NUL byte, the destination would read as b/.., which is the temp folder itself.
	// The byte is added by chr(0) inside SQL, so it reaches the function as part of the string
	// value.
	ASSERT_TRUE(nul->HasError());
	EXPECT_EQ(nul->GetErrorType(), duckdb::ExceptionType::INVALID_INPUT);
	EXPECT_EQ(Listing(tmp_.path()), before);
	// The same statement with external access on (the default) is not refused.
	EXPECT_EQ(Exec(con_, call)->GetValue(0, 0).GetValue<int64_t>(), 10);
}

TEST_F(MaintenanceFunctionsTest, CloneLeavesOutTheKeysAsBruteForceDoes) {
	const auto source = tmp_ / "src";
	WriteIndex(con_, source, kDocSegments, {"body"});
	Exec(con_, "CREATE TABLE docs AS " + kDocSegments[0] + " UNION ALL " + kDocSegments[1] + " UNION ALL " +
	               kDocSegments[2]);
	const std::vector<std::string> keys = {"k3", "k7", "k15", "k29", "absent"};
	std::string json = "[", in_list;
	// Builds the same keys twice, as the JSON array for the clone (["k3","k7",...]) and as the SQL
	// list for the oracle ('k3', 'k7', ...).
	for (size_t i = 0; i < keys.size(); i++) {
		json += (i ? ",\"" : "\"") + keys[i] + "\"";
		in_list += (i ? ", " : "") + Quote(keys[i]);
	}
	json += "]";
	// NULL NOT IN (...) is NULL, not true, so rows without an id need their own condition to be
	// kept. Of the 10 + 15 + 18 = 43 rows, k3 and k29 take one each and k7 and k15 two each, which
	// leaves 37.
	const auto expected =
	    Exec(con_, "SELECT count(*) FROM docs WHERE id IS NULL OR id NOT IN (" + in_list + ")")->GetValue(0, 0);
	const auto total = Exec(con_, "SELECT count(*) FROM docs")->GetValue(0, 0).GetValue<int64_t>();
	// Makes sure the keys really hit some rows; otherwise a clone that copied everything would
	// pass.
	ASSERT_LT(expected.GetValue<int64_t>(), total);

	const auto dest = tmp_ / "out" / "copy";
	fs::create_directories(dest.parent_path());
	auto result = Exec(con_, "SELECT quarrix_clone_without_keys(" + Quote(source.string()) + ", " +
	                             Quote(dest.string()) + ", 'id', " + Quote(json) + ")");
	ASSERT_FALSE(result->HasError());
	EXPECT_EQ(result->GetValue(0, 0).GetValue<int64_t>(), expected.GetValue<int64_t>());

	// The new index holds exactly those documents; the source keeps all of them.
	EXPECT_EQ(CountMatches(dest, kAll), expected.GetValue<int64_t>());
	EXPECT_EQ(CountMatches(source, kAll), total);
	// The key "absent" cannot be in this list, since the source has no match for it either.
	for (const auto &key : {"k3", "k7", "k15"}) {
		EXPECT_EQ(CountMatches(dest, IdEquals(key)), 0) << key;
		EXPECT_GT(CountMatches(source, IdEquals(key)), 0) << key;
	}
	// k8 occurs in the first two segments, and the third starts at 12, so both copies must
	// survive.
	EXPECT_EQ(CountMatches(dest, IdEquals("k8")), 2);
	// and its rows are those of the plain table without the keys, duplicates and NULLs included
	const std::string kept = "SELECT id, n, body FROM docs WHERE id IS NULL OR id NOT IN (" + in_list + ")";
	const std::string cloned = "SELECT id, n, body FROM read_quarrix(" + Quote(dest.string()) + ")";
	// EXCEPT ALL respects how often a row occurs and treats NULLs as equal, where plain EXCEPT
	// would hide a lost duplicate. Both directions are needed: one finds surplus rows in the
	// clone, the other finds missing ones.
	auto differing = Exec(con_, "SELECT count(*) FROM ((" + cloned + " EXCEPT ALL " + kept + ") UNION ALL (" + kept +
	                                " EXCEPT ALL " + cloned + "))");
	EXPECT_EQ(differing->GetValue(0, 0).GetValue<int64_t>(), 0);

	// A client refusal is the clone's IOException with the client's text.
	auto refused = con_.Query("SELECT quarrix_clone_without_keys(" + Quote(source.string()) + ", " +
	                          Quote((tmp_ / "out" / "other").string()) + ", 'n', '[]')");
	// The field here is `n`, a BIGINT column, and the destination is a new path, so the copy made
	// above cannot be the cause of the refusal.
	ASSERT_TRUE(refused->HasError());
	EXPECT_EQ(refused->GetErrorType(), duckdb::ExceptionType::IO);
	EXPECT_EQ(refused->GetErrorObject().RawMessage().rfind("quarrix index clone failed: ", 0), 0u)
	    << refused->GetError();
}

TEST_F(MaintenanceFunctionsTest, PreparedCacheClearClearsAtEveryExecution) {
	const auto live = tmp_ / "live";
	WriteNamed(tmp_ / "first", "first_col");
	WriteNamed(tmp_ / "second", "second_col");
	const std::vector<std::string> first = {"id", "first_col"}, second = {"id", "second_col"};
	// Puts the folder `from` at the live path, the live index back where it came from.
	std::string at_live;
	// The folder at the live path has to move out before the next one moves in, because a rename
	// onto a non-empty folder fails. `at_live` remembers its origin and is empty only before the
	// first swap.
	auto swap_in = [&](const std::string &from) {
		if (!at_live.empty()) {
			fs::rename(live, tmp_ / at_live);
		}
		fs::rename(tmp_ / from, live);
		at_live = from;
	};

	auto clear = con_.Prepare("SELECT quarrix_cache_clear()");
	ASSERT_FALSE(clear->HasError()) << clear->GetError();
	swap_in("first");
	EXPECT_EQ(BoundNames(con_, live), first);
	swap_in("second");
	// Without this stale answer the test could not tell a clear that works from a cache that never
	// held the index.
	EXPECT_EQ(BoundNames(con_, live), first) << "the opened index stays cached";

	// Round 0 starts with "second" on disk and "first" cached, and round 1 the other way round.
	// The second round is the one that would catch a call evaluated once at planning and then
	// reused by the prepared statement.
	for (int round = 0; round < 2; round++) {
		SCOPED_TRACE(round);
		duckdb::vector<duckdb::Value> no_parameters;
		// Passing false asks for a result that is not streamed, which the cast to
		// MaterializedQueryResult below relies on.
		auto result = clear->Execute(no_parameters, false);
		ASSERT_FALSE(result->HasError()) << result->GetError();
		auto &materialized = result->Cast<duckdb::MaterializedQueryResult>();
		EXPECT_TRUE(materialized.GetValue(0, 0).GetValue<bool>());
		// This refers to one of the two name lists and does not follow `at_live`. After the swap
		// at the end of the round it still means the index just opened, which is then the stale
		// one expected from the cache.
		const auto &now = at_live == "first" ? first : second;
		auto scan = Exec(con_, "SELECT * FROM read_quarrix(" + Quote(live.string()) + ") ORDER BY id");
		EXPECT_EQ(std::vector<std::string>(scan->names.begin(), scan->names.end()), now)
		    << "the next scan opens the folder now at the path";
		// Comparing the printed results covers names, types and rows together, so a scan that
		// mixed new columns with old data would fail. Both sides sort by id to fix the row order.
		EXPECT_EQ(scan->ToString(), Exec(con_, "SELECT 'x' || i AS id, i::BIGINT AS " + now[1] +
		                                           " FROM range(2) t(i) ORDER BY id")
		                                  ->ToString());
		swap_in(at_live == "first" ? "second" : "first");
		EXPECT_EQ(BoundNames(con_, live), now);
	}
}

TEST_F(MaintenanceFunctionsTest, CacheDropDropsEveryRowsPath) {
	WriteNamed(tmp_ / "old", "old_col");
	WriteNamed(tmp_ / "new", "new_col");
	const std::vector<std::string> old_names = {"id", "old_col"}, new_names = {"id", "new_col"};
	const std::vector<std::string> names = {"p1", "p2", "p3", "kept"};
	for (const auto &name : names) {
		fs::copy(tmp_ / "old", tmp_ / name, fs::copy_options::recursive);
		// This bind puts the old index in the cache. The same check after the replacement shows
		// that the entry outlives it, so a later change of names can only come from the drop.
		ASSERT_EQ(BoundNames(con_, tmp_ / name), old_names);
		// moved aside, not removed: the cached reader's reload thread may still create its lock file there
		fs::rename(tmp_ / name, tmp_ / (name + ".replaced"));
		fs::copy(tmp_ / "new", tmp_ / name, fs::copy_options::recursive);
		ASSERT_EQ(BoundNames(con_, tmp_ / name), old_names) << name << " stays cached";
	}

	Exec(con_, "CREATE TABLE paths AS SELECT * FROM (VALUES (1, " + Quote((tmp_ / "p1").string()) + "), (2, " +
	               Quote((tmp_ / "p2").string()) + "), (3, NULL), (4, " + Quote((tmp_ / "p3").string()) +
	               "), (5, " + Quote((tmp_ / "p1").string()) + ")) t(i, p)");
	// The paths come from a table, so the function has to work row by row. The list holds a NULL
	// and names p1 twice.
	auto result = Exec(con_, "SELECT i, quarrix_cache_drop(p) FROM paths ORDER BY i");
	ASSERT_EQ(result->RowCount(), 5u);
	for (idx_t row = 0; row < 5; row++) {
		const auto value = result->GetValue(1, row);
		if (row == 2) {
			EXPECT_TRUE(value.IsNull());
		} else {
			// The last row repeats p1, already listed in the first, and must still give true.
			EXPECT_EQ(value.ToString(), "true") << row;
		}
	}
	for (const auto &name : {"p1", "p2", "p3"}) {
		EXPECT_EQ(BoundNames(con_, tmp_ / name), new_names) << name;
	}
	// This separates dropping single paths from clearing the whole cache.
	EXPECT_EQ(BoundNames(con_, tmp_ / "kept"), old_names) << "a path not listed stays cached";
	EXPECT_TRUE(Exec(con_, "SELECT quarrix_cache_drop(NULL)")->GetValue(0, 0).IsNull());
}

TEST_F(MaintenanceFunctionsTest, RamCacheStatsIsOneJsonObjectWithItsKeysInOrder) {
	auto result = Exec(con_, "SELECT json_keys(s)::VARCHAR, json_type(s), s->>'enabled' IN ('true', 'false') "
	                         "FROM (SELECT quarrix_ram_cache_stats() AS s)");
	ASSERT_EQ(result->RowCount(), 1u);
	// json_keys lists the keys in the order they stand in the object, so adding, renaming or
	// moving a statistic changes this string.
	EXPECT_EQ(result->GetValue(0, 0).ToString(),
	          "[enabled, capacity_bytes, block_size, used_bytes, block_count, hits, misses, hit_ratio, fetches, "
	          "fetched_bytes, parallel_fetches, evictions, prefetch_started, prefetch_dropped, "
	          "max_concurrent_fetches, readahead_blocks]");
	EXPECT_EQ(result->GetValue(1, 0).ToString(), "OBJECT");
	// Either state of the cache is accepted, and the counters' values are left unchecked; the test
	// fixes only the shape of the object.
	EXPECT_TRUE(result->GetValue(2, 0).GetValue<bool>());
}

} // namespace
