// Test support for COPY ... (FORMAT quarrix): an in-process database with a table of documents
// (several chunks, every column kind the hot writer takes, NULLs in each column), statements, and
// index contents read back through the client's streams into tables by DuckDB's own Arrow scan.
#pragma once

#include <gtest/gtest.h>

#include "database/quarrix_extension/tests/scan_test_support.hpp"
#include "duckdb.hpp"
#include "duckdb/common/arrow/arrow_wrapper.hpp"
#include "duckdb/function/table/arrow.hpp"

#include "platform/testing/temp_dir.hpp"
#include "quarrix-extension/quarrix-client/include/quarrix_client.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace copy_test {

namespace fs = std::filesystem;
using duckdb::Value;

inline std::unique_ptr<duckdb::ArrowArrayStreamWrapper> TakeStream(uintptr_t factory, duckdb::ArrowStreamParameters &) {
	auto stream = reinterpret_cast<ArrowArrayStream *>(factory);
	auto wrapper = duckdb::make_uniq<duckdb::ArrowArrayStreamWrapper>();
	wrapper->arrow_array_stream = *stream;
	stream->release = nullptr;
	return wrapper;
}

inline void StreamSchema(ArrowArrayStream *factory, ArrowSchema &schema) {
	factory->get_schema(factory, &schema);
}

//! The byte total of every regular file below `root`.
inline uint64_t SumOfFileSizes(const fs::path &root) {
	uint64_t total = 0;
	for (auto &entry : fs::recursive_directory_iterator(root)) {
		if (entry.is_regular_file()) {
			total += entry.file_size();
		}
	}
	return total;
}

//! Every column of the documents table.
constexpr const char *kAllColumns = "id, title, body, size, delta, ratio, even";

class CopyTestDb : public ::testing::Test {
protected:
	void SetUp() override {
		quarrix_index_cache_clear();
		// Several chunks, every column kind the hot writer takes, NULLs in each column.
		Run("CREATE TABLE docs AS SELECT 'doc-' || i AS id, "
		    "CASE WHEN i % 11 = 0 THEN NULL WHEN i % 5 = 0 THEN 'apple pie ' || i ELSE 'pear tart ' || i END AS title, "
		    "CASE WHEN i % 13 = 0 THEN NULL ELSE 'body text number ' || (i % 97) END AS body, "
		    "CASE WHEN i % 17 = 0 THEN NULL ELSE (i * 7919) % 100003 END::UBIGINT AS size, "
		    "CASE WHEN i % 19 = 0 THEN NULL ELSE i - 2500 END::BIGINT AS delta, "
		    "CASE WHEN i % 23 = 0 THEN NULL ELSE i / 8.0 END::DOUBLE AS ratio, "
		    "CASE WHEN i % 29 = 0 THEN NULL ELSE i % 2 = 0 END AS even "
		    "FROM range(5000) t(i)");
	}
	void TearDown() override {
		quarrix_index_cache_clear();
	}

	duckdb::unique_ptr<duckdb::MaterializedQueryResult> Run(const std::string &sql) {
		return quarrix_test::QueryExpectingSuccess(con, sql);
	}
	//! The statement's error text, or "" when it succeeded.
	std::string ErrorOf(const std::string &sql) {
		return quarrix_test::QueryError(con, sql);
	}
	std::string Scalar(const std::string &sql) {
		auto result = Run(sql);
		if (result->HasError() || result->RowCount() == 0) {
			return "<none>";
		}
		return result->GetValue(0, 0).ToString();
	}
	std::string Path(const std::string &name) const {
		return (tmp / name).string();
	}

	//! Loads every document of the index at `path` into the table `table` through the client's scan stream.
	void LoadIndex(const std::string &path, const std::string &table, const QuarrixS3Options *options = nullptr) {
		ArrowArrayStream stream {};
		ASSERT_EQ(quarrix_scan_stream(path.c_str(), R"({"filters":[]})", nullptr, &stream, options), 0)
		    << quarrix_last_error();
		LoadStream(stream, table);
	}

	//! Copies the stream's rows into the table `table` through DuckDB's own Arrow scan; releases it.
	void LoadStream(ArrowArrayStream &stream, const std::string &table) {
		auto relation = con.TableFunction("arrow_scan", {Value::POINTER(reinterpret_cast<uintptr_t>(&stream)),
		                                                 Value::POINTER(reinterpret_cast<uintptr_t>(&TakeStream)),
		                                                 Value::POINTER(reinterpret_cast<uintptr_t>(&StreamSchema))});
		relation->Create(table);
		if (stream.release) {
			stream.release(&stream);
		}
	}

	//! The number of documents the full-text query finds in the index at `path`, as text.
	std::string SearchCount(const std::string &path, const std::string &query) {
		ArrowArrayStream stream {};
		if (quarrix_search_stream_no_options(path.c_str(), query.c_str(), R"(["id"])", -1, &stream) != 0) {
			return std::string("error: ") + quarrix_last_error();
		}
		const auto table = "search_" + std::to_string(searches++);
		LoadStream(stream, table);
		return Scalar("SELECT count(*) FROM " + table);
	}

	//! Rows of one side missing on the other, both ways, over the given columns.
	std::string Difference(const std::string &left, const std::string &right, const std::string &columns) {
		const auto l = "SELECT " + columns + " FROM " + left;
		const auto r = "SELECT " + columns + " FROM " + right;
		return Scalar("SELECT count(*) FROM ((" + l + " EXCEPT ALL " + r + ") UNION ALL (" + r + " EXCEPT ALL " + l +
		              "))");
	}

	plat::testing::TempDir tmp;
	// a cache of this test's own: other test processes drop cache folders of the same object names
	plat::testing::ScopedEnv cache_env {"QUARRIX_CACHE_DIR", (tmp / "cache").string()};
	int searches = 0;
	duckdb::DuckDB db {nullptr};
	duckdb::Connection con {db};
};

} // namespace copy_test
