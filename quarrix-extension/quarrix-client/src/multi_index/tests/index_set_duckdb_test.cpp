// DuckDB scans the streams of index sets through the Arrow C stream interface: the ranked pages of a
// top-hit search (rows in rank order, with their scores) and the streaming drain of every match, and
// sees the rows our own reading of the same streams gives.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>

#include "platform/testing/temp_dir.hpp"
#include "quarrix-extension/quarrix-client/src/multi_index/index_set.hpp"
#include "quarrix-extension/quarrix-client/src/multi_index/tests/folder_index.hpp"
#include "quarrix-extension/quarrix-client/src/stream/tests/duckdb_stream_test.hpp"

namespace quarrix::client {
namespace {

class IndexSetDuckdb : public testing::DuckdbStreamTest {
 protected:
  void SetUp() override {
    for (int k = 0; k < 2; ++k) {
      std::vector<testing::FolderDoc> docs;
      for (int i = 0; i < (k == 0 ? 1500 : 1200) + 40; ++i) {
        std::string body = i % 37 == 36 ? "other" : "match";
        for (int w = 0; w < i % 11; ++w) body += " filler";
        docs.push_back({"t\"" + std::to_string(k) + "-" + std::to_string(i) + " ü", body});
      }
      testing::write_folder_index(tmp_.path() / ("idx-" + std::to_string(k)), {docs});
    }
    pattern_ = (tmp_.path() / "idx-*").string();
  }
  // Our own reading of a fresh reader of the same request, as JSON lines (rank, title[, score]).
  std::string write_expected(MultiIndexReader reader, const std::string& file) {
    const std::string path = (tmp_.path() / file).string();
    std::ofstream out(path);
    std::int64_t rank = 0;
    for (;;) {
      auto batch = reader.next_batch();
      EXPECT_TRUE(batch);
      if (!batch || *batch == nullptr) break;
      const auto& b = **batch;
      const auto score = b.schema()->field_index("_score");
      for (std::int64_t r = 0; r < b.num_rows(); ++r, ++rank) {
        std::string title(b.column(0).string_value(r));
        std::string escaped;
        for (char c : title) escaped += c == '"' ? std::string("\\\"") : std::string(1, c);
        out << "{\"rank\":" << rank << ",\"title\":\"" << escaped << "\"";
        if (score) {
          char text[32];
          std::snprintf(text, sizeof text, "%.9g", static_cast<double>(b.column(*score).value<float>(r)));
          out << ",\"score\":" << text;
        }
        out << "}\n";
      }
    }
    return path;
  }

  plat::testing::TempDir tmp_;
  std::string pattern_;
};

TEST_F(IndexSetDuckdb, RankedPagesInRankOrder) {
  const auto open = [&] {
    auto r = open_index_set(pattern_, "match", std::vector<std::string>{"title", "_score"}, 2500, std::nullopt);
    EXPECT_TRUE(r) << r.error().text();
    return std::move(*r);
  };
  const std::string expected = write_expected(open(), "ranked.jsonl");
  load_reader(open(), "ranked");
  EXPECT_EQ(scalar("SELECT count(*) FROM ranked"), "2500");
  EXPECT_EQ(scalar("SELECT count(*) FROM read_json('" + expected + "')"), "2500");
  EXPECT_EQ(scalar("SELECT typeof(_score) FROM ranked LIMIT 1"), "FLOAT");
  // Same rows in the same order, scores bit for bit (as floats).
  EXPECT_EQ(scalar("SELECT count(*) FROM (SELECT rowid AS rank, title, _score FROM ranked EXCEPT ALL "
                   "SELECT rank, title, CAST(score AS FLOAT) FROM read_json('" + expected + "'))"),
            "0");
  EXPECT_EQ(scalar("SELECT count(*) FROM ranked r1 JOIN ranked r2 ON r2.rowid = r1.rowid + 1 "
                   "WHERE r2._score > r1._score"),
            "0");
}

TEST_F(IndexSetDuckdb, StreamingDrainOfEveryMatch) {
  const auto open = [&] {
    auto r = open_index_set(pattern_, "match", std::vector<std::string>{"title"}, std::nullopt, std::nullopt);
    EXPECT_TRUE(r) << r.error().text();
    return std::move(*r);
  };
  const std::string expected = write_expected(open(), "streamed.jsonl");
  load_reader(open(), "streamed");
  // 1540 + 1240 documents, every 37th without the word.
  const std::string matches = std::to_string(1540 - 1540 / 37 + 1240 - 1240 / 37);
  EXPECT_EQ(scalar("SELECT count(*) FROM streamed"), matches);
  EXPECT_EQ(scalar("SELECT count(*) FROM read_json('" + expected + "')"), matches);
  EXPECT_EQ(scalar("SELECT count(*) FROM (SELECT rowid AS rank, title FROM streamed EXCEPT ALL "
                   "SELECT rank, title FROM read_json('" + expected + "'))"),
            "0");
}

}  // namespace
}  // namespace quarrix::client
