// DuckDB reads the scan and search streams of the entry points as an independent consumer of the
// Arrow C stream interface; the same predicate run by DuckDB over the fixture rows is the oracle.

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "platform/testing/temp_dir.hpp"
#include "quarrix-extension/quarrix-client/include/quarrix_client.h"
#include "quarrix-extension/quarrix-client/src/ffi/tests/scan_fixture.hpp"
#include "quarrix-extension/quarrix-client/src/stream/tests/duckdb_stream_test.hpp"

namespace quarrix::client {
namespace {

using testing::ScanDoc;
using testing::ScanSegment;

// Builds an index and a JSON file of the rows it should still show, so each test can load a stream
// into a table and let DuckDB compare the two.
class DuckdbReadsEntryStreams : public testing::DuckdbStreamTest {
 protected:
  void SetUp() override {
    quarrix_index_cache_clear();
    // Three segments; every seventh document of the last one deleted. The oracle file holds the alive rows.
    std::vector<ScanSegment> segments(3);
    // One JSON object per line with id and size only; body is not in the oracle, so tests that
    // care about it check it separately.
    std::ofstream rows(rows_file());
    int n = 0;
    for (std::size_t s = 0; s < segments.size(); ++s) {
      for (int i = 0; i < 900; ++i, ++n) {
        const std::string id = "doc-" + std::to_string(n);
        // Spreads sizes over 0 to 999 out of order: document 1 gets 37 and document 28 gets 36,
        // since 28 * 37 = 1036.
        const std::uint64_t size = static_cast<std::uint64_t>(n * 37 % 1000);
        segments[s].docs.push_back({id, size, n % 5 == 0 ? "red apple" : "green pear"});
        // `i` restarts in each segment while `n` runs on, so the deletions are doc-1800, doc-1807
        // and so on up to doc-2696: 129 of 900, leaving 2571 rows alive in all.
        if (s == 2 && i % 7 == 0) {
          // Deletions are given as positions within the segment, hence `i` and not `n`.
          segments[s].deleted.push_back(static_cast<std::uint32_t>(i));
        } else {
          rows << R"({"id":")" << id << R"(","size":)" << size << "}\n";
        }
      }
    }
    // Flushes the file; DuckDB opens it by name and would otherwise miss rows still in the buffer.
    rows.close();
    testing::write_scan_index(index_dir(), segments);
  }
  void TearDown() override {
    // Runs before `tmp_` is destroyed, so the cache does not keep an index whose folder is about
    // to go.
    quarrix_index_cache_clear();
  }

  std::string index_dir() const { return (tmp_.path() / "index").string(); }
  std::string rows_file() const { return (tmp_.path() / "rows.jsonl").string(); }

  // Rows of one side missing on the other, both ways.
  std::string difference(const std::string& table, const std::string& where) {
    const std::string oracle = "SELECT id, size FROM read_json('" + rows_file() + "') WHERE " + where;
    // EXCEPT ALL keeps duplicates: a row streamed twice but present once in the oracle leaves one
    // row over, which plain EXCEPT would hide. The result "0" therefore means equal as multisets;
    // row order is not compared.
    return scalar("SELECT count(*) FROM ((SELECT id, size FROM " + table + " EXCEPT ALL " + oracle + ") UNION ALL (" +
                  oracle + " EXCEPT ALL SELECT id, size FROM " + table + "))");
  }

  plat::testing::TempDir tmp_;
};

// Each request is paired with the SQL predicate that should select the same rows. For doc-1800
// both sides must be empty, since it is the first deleted document, and "nope" in the id list
// matches nothing on either side.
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
    // Each case needs a table of its own, as all of them load into the same database.
    const std::string table = "scan_" + std::to_string(k++);
    load_stream(stream, table);
    EXPECT_EQ(difference(table, c.where), "0");
  }
}

TEST_F(DuckdbReadsEntryStreams, PerSegmentStreamsTogetherAreTheWholeScan) {
  const auto segments = quarrix_segment_count_no_options(index_dir().c_str());
  ASSERT_EQ(segments, 3);
  for (std::uint32_t ord = 0; ord < 3; ++ord) {
    ArrowArrayStream stream{};
    // The null projection brings every column, body included, which the last check of this test
    // relies on.
    ASSERT_EQ(quarrix_segment_scan_stream_no_options(index_dir().c_str(), ord, R"({"filters":[]})", nullptr, &stream),
              0)
        << quarrix_last_error();
    load_stream(stream, "seg_" + std::to_string(ord));
  }
  // Comparing the union catches a row that is missing from its segment as well as one that two
  // segments both return.
  EXPECT_EQ(difference("(SELECT * FROM seg_0 UNION ALL SELECT * FROM seg_1 UNION ALL SELECT * FROM seg_2)", "true"),
            "0");
  // difference() looks at id and size only, so the body values are checked here, on the segment
  // that has deletions.
  EXPECT_EQ(scalar("SELECT count(*) FROM seg_2 WHERE body IS NULL"), "0");
}

TEST_F(DuckdbReadsEntryStreams, SearchRowsCarryScoresAndMatchTheTerm) {
  ArrowArrayStream stream{};
  ASSERT_EQ(quarrix_search_stream_no_options(index_dir().c_str(), "apple", nullptr, 10, &stream), 0)
      << quarrix_last_error();
  load_stream(stream, "top");
  // Far more than 10 documents match, so the limit is what sets the count; each row must hold the
  // term and a positive score.
  EXPECT_EQ(scalar("SELECT count(*) FROM top WHERE body = 'red apple' AND _score > 0"), "10");
  ASSERT_EQ(quarrix_search_stream_no_options(index_dir().c_str(), "apple", R"(["id","size"])", -1, &stream), 0)
      << quarrix_last_error();
  load_stream(stream, "every");
  // Every fifth document says "red apple", so the number inside the id tells which rows must
  // match: 540 documents, less the 26 deleted ones, make 514.
  EXPECT_EQ(difference("every", "CAST(regexp_extract(id, '[0-9]+') AS INTEGER) % 5 = 0"), "0");
}

}  // namespace
}  // namespace quarrix::client
