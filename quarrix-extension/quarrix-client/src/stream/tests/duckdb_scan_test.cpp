// DuckDB scans the batch reader's output as an Arrow C stream; the rows it sees equal what DuckDB
// reads from a JSON-lines file of the same documents.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>

#include <nlohmann/json.hpp>

#include "quarrix-extension/quarrix-client/src/stream/batch_reader.hpp"
#include "quarrix-extension/quarrix-client/src/stream/tests/duckdb_stream_test.hpp"
#include "quarrix-extension/quarrix-client/src/stream/tests/result_index.hpp"
#include "quarrix/src/query/all_query.hpp"

namespace quarrix::client {
namespace {

namespace fs = std::filesystem;

// Adds a scratch folder to the DuckDB connection of the base class. The process id in the folder
// name keeps test processes that run at the same time apart, and TearDown removes the folder with
// its contents.
class DuckdbScan : public testing::DuckdbStreamTest {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() / ("quarrix-duckdb-scan-" + std::to_string(::getpid()));
    fs::create_directories(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }

  fs::path folder_;
};

// Builds random documents twice, as index fields and as JSON lines, then lets DuckDB compare the
// two as sets of rows. The fixed seed makes a failure repeatable.
TEST_F(DuckdbScan, RowsEqualDuckdbsOwnReadingOfTheSameDocuments) {
  std::mt19937_64 rng(1444);
  testing::ResultIndex index;
  std::ofstream json(folder_ / "rows.jsonl");
  // Counts on across both segments, so each document gets its own number and a row can't be
  // mistaken for another with equal fields.
  std::uint64_t note = 0;
  for (int s = 0; s < 2; ++s) {
    std::vector<DocumentFields> docs(s == 0 ? 1500 : 2700);
    std::vector<DocId> deleted;
    for (std::size_t d = 0; d < docs.size(); ++d) {
      DocumentFields& doc = docs[d];
      nlohmann::json row;
      // True four times out of five. A field that is left out is missing from the document and
      // from the JSON row alike, so both sides should read null.
      auto maybe = [&] { return rng() % 5 != 0; };
      if (maybe()) {
        std::string title = "title \"" + std::to_string(rng() % 100) + "\" ü\n";
        doc.emplace_back(testing::kTitle, OwnedValue(title));
        row["title"] = title;
      }
      if (maybe()) {
        const std::uint64_t size = rng();
        doc.emplace_back(testing::kSize, OwnedValue(size));
        row["size"] = size;
      }
      if (maybe()) {
        const auto delta = static_cast<std::int64_t>(rng());
        doc.emplace_back(testing::kDelta, OwnedValue(delta));
        row["delta"] = delta;
      }
      if (maybe()) {
        // Dividing by 8 gives values a double holds exactly, from -5000 to 7499.875, so no
        // rounding can creep in through the JSON text.
        const double ratio = static_cast<double>(rng() % 100000) / 8.0 - 5000.0;
        doc.emplace_back(testing::kRatio, OwnedValue(ratio));
        row["ratio"] = ratio;
      }
      if (maybe()) {
        const bool flag = rng() % 2 == 0;
        doc.emplace_back(testing::kFlag, OwnedValue(flag));
        row["flag"] = flag;
      }
      if (maybe()) {
        // Covers -2^61 up to 2^61 - 1 nanoseconds, so times before 1970 are tested too.
        const auto nanos = static_cast<std::int64_t>(rng() % (1ULL << 62)) - (1LL << 61);
        doc.emplace_back(testing::kWhen, OwnedValue(DateTime::from_timestamp_nanos(nanos)));
        row["when_ns"] = nanos;
      }
      if (maybe()) {
        // The byte 0xff is never valid UTF-8, so this value can't travel as JSON text; the row
        // carries it as hex instead.
        const std::string blob = "\x01\xff" + std::to_string(rng() % 1000);
        doc.emplace_back(testing::kBlob, OwnedValue(Bytes{std::vector<std::uint8_t>(blob.begin(), blob.end())}));
        static const char* kHex = "0123456789ABCDEF";
        std::string hex;
        // Two uppercase digits per byte, high half first, to match what DuckDB's hex() prints: a
        // blob ending in "7" ends in 37 here.
        for (unsigned char c : blob) hex += std::string{kHex[c >> 4], kHex[c & 15]};
        row["blob_hex"] = hex;
      }
      if (maybe()) {
        OwnedObject meta;
        const std::uint64_t k = rng() % 7;
        meta.emplace_back("z", OwnedValue(k));
        meta.emplace_back("a", OwnedValue("v" + std::to_string(k)));
        doc.emplace_back(testing::kMeta, OwnedValue(std::move(meta)));
        // The object is filled with `z` before `a`, but the expected text has its keys sorted. For
        // k = 3 it is {"a":"v3","z":3}, held in the row as a string and not as a nested object.
        row["meta"] = "{\"a\":\"v" + std::to_string(k) + "\",\"z\":" + std::to_string(k) + "}";
      }
      doc.emplace_back(testing::kNote, OwnedValue(note));
      row["note"] = note++;
      // About one document in nine is deleted. It still goes into `docs`, as deletions are given
      // by position, but its row is not written to the file. `note` has already moved on, so its
      // numbers have gaps.
      if (rng() % 9 == 0) {
        deleted.push_back(static_cast<DocId>(d));
      } else {
        json << row.dump() << "\n";
      }
    }
    index.add_segment(docs, deleted);
  }
  // Flushes the buffered rows; DuckDB opens the file by its path and would otherwise miss the
  // tail.
  json.close();
  const Searcher searcher = index.searcher();

  const std::vector<std::string> stored_columns = {"title", "size", "delta", "ratio", "flag",
                                                   "when", "blob", "meta", "note"};
  auto stored = QuarrixBatchReader::create(searcher, AllQuery(), stored_columns, std::nullopt, false, false);
  ASSERT_TRUE(stored);
  ASSERT_FALSE(stored->fast_field_mode());
  load_reader(std::move(*stored), "stored_t");
  // Keep this order in step with the column list of the last EXCEPT ALL query, since `SELECT *
  // FROM fast_t` is matched by position.
  const std::vector<std::string> fast_columns = {"title", "size", "delta", "ratio", "flag", "when", "blob"};
  auto fast = QuarrixBatchReader::create(searcher, AllQuery(), fast_columns, std::nullopt, false, false);
  ASSERT_TRUE(fast);
  ASSERT_TRUE(fast->fast_field_mode());
  load_reader(std::move(*fast), "fast_t");

  // Checks the types DuckDB derived from the Arrow schema, which the row comparison alone would
  // not show. `when` is an SQL keyword and needs its quotes.
  EXPECT_EQ(scalar("SELECT typeof(\"when\") || ' ' || typeof(blob) || ' ' || typeof(size) FROM stored_t LIMIT 1"),
            "TIMESTAMP_NS BLOB UBIGINT");
  const std::string path = (folder_ / "rows.jsonl").string();
  const std::string json_rows =
      "(SELECT title, size, delta, ratio, flag, when_ns, blob_hex, meta, note FROM read_json('" + path +
      "', format='newline_delimited', columns={title: 'VARCHAR', size: 'UBIGINT', delta: 'BIGINT', "
      "ratio: 'DOUBLE', flag: 'BOOLEAN', when_ns: 'BIGINT', blob_hex: 'VARCHAR', meta: 'VARCHAR', note: 'UBIGINT'}))";
  // Turns times and blobs into the forms the JSON file holds, so both sides have the same column
  // types.
  const std::string ours =
      "(SELECT title, size, delta, ratio, flag, epoch_ns(\"when\") AS when_ns, hex(blob) AS blob_hex, meta, note "
      "FROM stored_t)";
  EXPECT_EQ(scalar("SELECT count(*) FROM " + json_rows), scalar("SELECT count(*) FROM stored_t"));
  // EXCEPT ALL respects duplicates but finds only rows missing on its right side, so it is run in
  // both directions. A failed query returns its error text, which doesn't equal "0".
  EXPECT_EQ(scalar("SELECT count(*) FROM (" + ours + " EXCEPT ALL " + json_rows + ")"), "0");
  EXPECT_EQ(scalar("SELECT count(*) FROM (" + json_rows + " EXCEPT ALL " + ours + ")"), "0");
  // The fast-field columns are the stored ones without `meta` and `note`, row for row.
  EXPECT_EQ(scalar("SELECT count(*) FROM (SELECT title, size, delta, ratio, flag, \"when\", blob FROM stored_t "
                   "EXCEPT ALL SELECT * FROM fast_t)"),
            "0");
  // Stands in for the reverse comparison: if no stored row is missing from the fast table and the
  // counts agree, the fast table has no extra rows.
  EXPECT_EQ(scalar("SELECT count(*) FROM fast_t"), scalar("SELECT count(*) FROM stored_t"));
}

}  // namespace
}  // namespace quarrix::client
