// DuckDB reads the scan and search streams of the entry points as an independent consumer of the
// Arrow C stream interface; the same predicate run by DuckDB over the fixture rows is the oracle.

#include <duckdb.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "platform/testing/temp_dir.hpp"
#include "quarrix-extension/quarrix-client/include/quarrix_client.h"
#include "quarrix-extension/quarrix-client/src/ffi/tests/scan_fixture.hpp"

namespace quarrix::client {
namespace {

using testing::ScanDoc;
using testing::ScanSegment;

class DuckdbReadsEntryStreams : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(duckdb_open(nullptr, &db_), DuckDBSuccess);
    ASSERT_EQ(duckdb_connect(db_, &con_), DuckDBSuccess);
    quarrix_index_cache_clear();
    // Three segments; every seventh document of the last one deleted. The oracle file holds the alive rows.
    std::vector<ScanSegment> segments(3);
    std::ofstream rows(rows_file());
    int n = 0;
    for (std::size_t s = 0; s < segments.size(); ++s) {
      for (int i = 0; i < 900; ++i, ++n) {
        const std::string id = "doc-" + std::to_string(n);
        const std::uint64_t size = static_cast<std::uint64_t>(n * 37 % 1000);
        segments[s].docs.push_back({id, size, n % 5 == 0 ? "red apple" : "green pear"});
        if (s == 2 && i % 7 == 0) {
          segments[s].deleted.push_back(static_cast<std::uint32_t>(i));
        } else {
          rows << R"({"id":")" << id << R"(","size":)" << size << "}\n";
        }
      }
    }
    rows.close();
    testing::write_scan_index(index_dir(), segments);
  }
  void TearDown() override {
    duckdb_disconnect(&con_);
    duckdb_close(&db_);
    quarrix_index_cache_clear();
  }

  std::string index_dir() const { return (tmp_.path() / "index").string(); }
  std::string rows_file() const { return (tmp_.path() / "rows.jsonl").string(); }

  std::string scalar(const std::string& sql) {
    duckdb_result result;
    if (duckdb_query(con_, sql.c_str(), &result) != DuckDBSuccess) {
      std::string error = std::string("error: ") + duckdb_result_error(&result);
      duckdb_destroy_result(&result);
      return error;
    }
    char* text = duckdb_value_varchar(&result, 0, 0);
    std::string out = text != nullptr ? text : "NULL";
    duckdb_free(text);
    duckdb_destroy_result(&result);
    return out;
  }

  // The stream copied into table `name` by DuckDB's own Arrow scan.
  void load(ArrowArrayStream& stream, const std::string& name) {
    ASSERT_EQ(duckdb_arrow_scan(con_, (name + "_v").c_str(), reinterpret_cast<duckdb_arrow_stream>(&stream)),
              DuckDBSuccess);
    const std::string created = scalar("CREATE TABLE " + name + " AS SELECT * FROM " + name + "_v");
    EXPECT_NE(created.rfind("error: ", 0), 0U) << created;
    stream.release(&stream);
  }

  // Rows of one side missing on the other, both ways.
  std::string difference(const std::string& table, const std::string& where) {
    const std::string oracle = "SELECT id, size FROM read_json('" + rows_file() + "') WHERE " + where;
    return scalar("SELECT count(*) FROM ((SELECT id, size FROM " + table + " EXCEPT ALL " + oracle + ") UNION ALL (" +
                  oracle + " EXCEPT ALL SELECT id, size FROM " + table + "))");
  }

  plat::testing::TempDir tmp_;
  duckdb_database db_ = nullptr;
  duckdb_connection con_ = nullptr;
};

TEST_F(DuckdbReadsEntryStreams, FilteredScansMatchTheOracleExactly) {
  const struct {
    const char* name;
    const char* request;
    const char* where;
  } cases[] = {
      {"all", R"({"filters":[]})", "true"},
      {"id equal", R"({"filters":[{"field":"id","type":"equal","value":"doc-2000"}]})", "id = 'doc-2000'"},
      {"deleted id", R"({"filters":[{"field":"id","type":"equal","value":"doc-1800"}]})", "id = 'doc-1800'"},
      {"size range",
       R"({"filters":[{"field":"size","type":"greater_than","value":100},{"field":"size","type":"less_than_or_equal","value":250}]})",
       "size > 100 AND size <= 250"},
      {"id in", R"({"filters":[{"field":"id","type":"in","values":["doc-1","doc-2699","nope"]}]})",
       "id IN ('doc-1', 'doc-2699', 'nope')"},
  };
  int k = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ArrowArrayStream stream{};
    ASSERT_EQ(quarrix_scan_stream_no_options(index_dir().c_str(), c.request, R"(["id","size"])", &stream), 0)
        << quarrix_last_error();
    const std::string table = "scan_" + std::to_string(k++);
    load(stream, table);
    EXPECT_EQ(difference(table, c.where), "0");
  }
}

TEST_F(DuckdbReadsEntryStreams, PerSegmentStreamsTogetherAreTheWholeScan) {
  const auto segments = quarrix_segment_count_no_options(index_dir().c_str());
  ASSERT_EQ(segments, 3);
  for (std::uint32_t ord = 0; ord < 3; ++ord) {
    ArrowArrayStream stream{};
    ASSERT_EQ(quarrix_segment_scan_stream_no_options(index_dir().c_str(), ord, R"({"filters":[]})", nullptr, &stream),
              0)
        << quarrix_last_error();
    load(stream, "seg_" + std::to_string(ord));
  }
  EXPECT_EQ(difference("(SELECT * FROM seg_0 UNION ALL SELECT * FROM seg_1 UNION ALL SELECT * FROM seg_2)", "true"),
            "0");
  EXPECT_EQ(scalar("SELECT count(*) FROM seg_2 WHERE body IS NULL"), "0");
}

TEST_F(DuckdbReadsEntryStreams, SearchRowsCarryScoresAndMatchTheTerm) {
  ArrowArrayStream stream{};
  ASSERT_EQ(quarrix_search_stream_no_options(index_dir().c_str(), "apple", nullptr, 10, &stream), 0)
      << quarrix_last_error();
  load(stream, "top");
  EXPECT_EQ(scalar("SELECT count(*) FROM top WHERE body = 'red apple' AND _score > 0"), "10");
  ASSERT_EQ(quarrix_search_stream_no_options(index_dir().c_str(), "apple", R"(["id","size"])", -1, &stream), 0)
      << quarrix_last_error();
  load(stream, "every");
  EXPECT_EQ(difference("every", "CAST(regexp_extract(id, '[0-9]+') AS INTEGER) % 5 = 0"), "0");
}

}  // namespace
}  // namespace quarrix::client
