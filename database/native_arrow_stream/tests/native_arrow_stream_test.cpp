#include <gtest/gtest.h>

#include "duckdb.hpp"

TEST(NativeArrowStream, DatabaseOpens) {
	duckdb::DuckDB db(nullptr);
	duckdb::Connection con(db);
	EXPECT_FALSE(con.Query("SELECT 1")->HasError());
}
