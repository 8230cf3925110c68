// Index sets on real folders written by the engine: streaming over several indexes, the scan limit
// held over all of them, ranked pages of a top-hit search, and the failures of a set.
#include "quarrix-extension/quarrix-client/src/multi_index/index_set.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <tuple>

#include "platform/arrow/array.hpp"
#include "platform/testing/temp_dir.hpp"
#include "quarrix-extension/quarrix-client/src/cache/cached_index_opener.hpp"
#include "quarrix-extension/quarrix-client/src/cache/query_for_index.hpp"
#include "quarrix-extension/quarrix-client/src/multi_index/index_paths.hpp"
#include "quarrix-extension/quarrix-client/src/multi_index/tests/folder_index.hpp"
#include "quarrix-extension/quarrix-client/src/stream/arrow_schema.hpp"

namespace quarrix::client {
namespace {

namespace fs = std::filesystem;
using testing::FolderDoc;

// `matches` documents holding "match" (bodies of varying length, so that scores differ) and
// `others` without it; titles "<tag>-<segment>-<n>".
std::vector<FolderDoc> docs(const std::string& tag, int segment, int matches, int others = 5) {
  // Matching documents come first, so the number in a title is also the document's position in its
  // segment. The filler count repeats every 7 documents: 0, 7 and 14 have equal bodies, which
  // gives tied scores as well as different ones. With `matches` 0 the segment still holds the 5
  // others, so it is not empty but has no hit.
  std::vector<FolderDoc> out;
  for (int i = 0; i < matches + others; ++i) {
    std::string body = i < matches ? "match" : "other";
    for (int w = 0; w < i % 7; ++w) body += " filler";
    out.push_back({tag + "-" + std::to_string(segment) + "-" + std::to_string(i), body});
  }
  return out;
}

// Gives the row count of each batch, so a test can check where batches are cut as well as the
// total. It uses EXPECT because the ASSERT macros return without a value and do not compile in a
// function that returns one.
std::vector<std::int64_t> drain_rows(MultiIndexReader& reader, std::vector<plat::arrow::RecordBatchPtr>* batches = nullptr) {
  std::vector<std::int64_t> rows;
  for (;;) {
    auto batch = reader.next_batch();
    EXPECT_TRUE(batch) << (batch ? "" : batch.error().text());
    // A null batch is the normal end. An error also ends the loop, after being reported above, so
    // a failing reader cannot keep it running.
    if (!batch || *batch == nullptr) break;
    rows.push_back((*batch)->num_rows());
    if (batches) batches->push_back(*batch);
  }
  // The end stays the end.
  auto again = reader.next_batch();
  EXPECT_TRUE(again && *again == nullptr);
  return rows;
}

std::vector<std::string> names(const plat::arrow::SchemaPtr& schema) {
  std::vector<std::string> out;
  for (const auto& f : schema->fields()) out.push_back(f.name());
  return out;
}

TEST(IndexSet, StreamingDrainsIndexesInPathOrder) {
  plat::testing::TempDir tmp;
  testing::write_folder_index(tmp.path() / "idx-1", {docs("a", 0, 100)});
  testing::write_folder_index(tmp.path() / "idx-2", {docs("b", 0, 0)});
  testing::write_folder_index(tmp.path() / "idx-3", {docs("c", 0, 20), docs("c", 1, 30)});
  // With no limit given the set is streamed. With no columns named, all the fields come back with
  // `_score` added, even `body`, which is not stored here.
  auto reader = open_index_set((tmp.path() / "idx-*").string(), "match", std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(reader) << reader.error().text();
  EXPECT_FALSE(reader->is_search());
  EXPECT_EQ(names(reader->schema()), (std::vector<std::string>{"title", "body", "_score"}));
  // idx-1 gives 100 rows. idx-2 has no match and adds no empty batch. The two segments of idx-3
  // share one batch of 20 + 30 rows, but that batch is not joined to the one of idx-1.
  EXPECT_EQ(drain_rows(*reader), (std::vector<std::int64_t>{100, 50}));
}

// Builds one index's reader by hand, because open_index_set with a limit makes a top-hit search
// and so cannot produce a limited scan.
QuarrixBatchReader scan_reader(const fs::path& path, std::optional<std::uint64_t> limit) {
  auto cached = open_cached_index(index_cache_global(), path.string(), std::nullopt);
  EXPECT_TRUE(cached) << cached.error().text();
  auto query = parse_query_for_index((*cached)->index.schema(), (*cached)->index.tokenizers(), "match");
  EXPECT_TRUE(query);
  auto reader = QuarrixBatchReader::create((*cached)->reader, **query, std::vector<std::string>{"title"}, limit,
                                           false, false);
  EXPECT_TRUE(reader) << reader.error().text();
  return std::move(*reader);
}

TEST(IndexSet, ScanLimitHoldsOverAllIndexes) {
  plat::testing::TempDir tmp;
  testing::write_folder_index(tmp.path() / "one", {docs("a", 0, 3000)});
  testing::write_folder_index(tmp.path() / "two", {docs("b", 0, 3000)});
  struct Case {
    std::optional<std::uint64_t> limit;
    std::vector<std::int64_t> rows;
  };
  // Each index has 3000 matches, read as 2048 + 952. With a limit of 4000 the first index uses up
  // 3000, and the second batch source is cut to the remaining 1000. With 3000 the limit is met
  // just as the first index ends, and no empty batch may follow from the second.
  const std::vector<Case> cases = {
      {4000, {2048, 952, 1000}},
      {3000, {2048, 952}},  // reached at a batch boundary
      {100, {100}},
      {std::nullopt, {2048, 952, 2048, 952}},
  };
  for (const Case& c : cases) {
    std::vector<QuarrixBatchReader> readers;
    // Both readers get the whole limit, so either could give that many rows alone. Holding the sum
    // to the limit is left to the reader that joins them.
    readers.push_back(scan_reader(tmp.path() / "one", c.limit));
    readers.push_back(scan_reader(tmp.path() / "two", c.limit));
    auto schema = check_index_set_schemas({tmp.path() / "one", tmp.path() / "two"}, readers);
    ASSERT_TRUE(schema);
    auto reader = MultiIndexReader::scan(std::move(readers), c.limit, *schema);
    std::vector<plat::arrow::RecordBatchPtr> batches;
    EXPECT_EQ(drain_rows(reader, &batches), c.rows);
    if (c.limit == 4000U) {
      // The cut batch is the second index's first rows.
      const auto& title = batches[2]->column(0);
      EXPECT_EQ(title.length(), 1000);
      EXPECT_EQ(title.string_value(0), "b-0-0");
      EXPECT_EQ(title.string_value(999), "b-0-999");
    }
  }
}

TEST(IndexSet, TopHitPagesInRankOrder) {
  plat::testing::TempDir tmp;
  testing::write_folder_index(tmp.path() / "idx-a", {docs("a", 0, 1200), docs("a", 1, 800)});
  testing::write_folder_index(tmp.path() / "idx-b", {docs("b", 0, 3000)});
  const std::string pattern = (tmp.path() / "idx-*").string();

  // Giving a limit selects the top-hit search. 10000 is above the 1200 + 800 + 3000 matches, so
  // all of them are ranked.
  auto reader = open_index_set(pattern, "match", std::vector<std::string>{"title", "_score", "body"}, 10000,
                               std::nullopt);
  ASSERT_TRUE(reader) << reader.error().text();
  ASSERT_TRUE(reader->is_search());
  EXPECT_EQ(names(reader->schema()), (std::vector<std::string>{"title", "_score", "body"}));
  std::vector<plat::arrow::RecordBatchPtr> batches;
  // 5000 hits are cut as 2048 + 2048 + 904. Pages follow the merged ranking, so unlike streamed
  // batches they do not break where an index ends.
  EXPECT_EQ(drain_rows(*reader, &batches), (std::vector<std::int64_t>{2048, 2048, 904}));

  // Rank order: score descending, then index, segment and document ascending.
  std::vector<std::tuple<float, std::string, int, int>> seen;
  // The score is negated so that plain ascending tuple order means score descending. The tag
  // stands for the index, since idx-a sorts before idx-b, and the number in the title stands for
  // the document.
  for (const auto& batch : batches) {
    for (std::int64_t r = 0; r < batch->num_rows(); ++r) {
      const std::string title(batch->column(0).string_value(r));
      const float score = batch->column(1).value<float>(r);
      // For "a-1-37" the dashes are at 1 and 3, which gives tag "a", segment 1 and document 37.
      const auto dash1 = title.find('-'), dash2 = title.rfind('-');
      seen.emplace_back(-score, title.substr(0, dash1), std::stoi(title.substr(dash1 + 1, dash2 - dash1 - 1)),
                        std::stoi(title.substr(dash2 + 1)));
      EXPECT_TRUE(batch->column(2).is_null(r));  // body is not stored
    }
  }
  ASSERT_EQ(seen.size(), 5000U);
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  // The best and worst scores must differ; if all were equal, the sorted check would prove only
  // the tie-breaks.
  EXPECT_LT(std::get<0>(seen.front()), std::get<0>(seen.back()));

  // Without `_score` the rows keep the same order; with a smaller limit the best ones are kept.
  auto unscored = open_index_set(pattern, "match", std::vector<std::string>{"title"}, 3, std::nullopt);
  ASSERT_TRUE(unscored) << unscored.error().text();
  EXPECT_EQ(names(unscored->schema()), (std::vector<std::string>{"title"}));
  auto top = unscored->next_batch();
  ASSERT_TRUE(top && *top);
  ASSERT_EQ((*top)->num_rows(), 3);
  // The first three entries of `seen` are the best of the full ranking, so their titles are
  // rebuilt and compared with the limited search.
  for (int r = 0; r < 3; ++r) {
    const auto& [score, tag, segment, doc] = seen[r];
    EXPECT_EQ((*top)->column(0).string_value(r), tag + "-" + std::to_string(segment) + "-" + std::to_string(doc));
  }

  // Finding nothing is not a failure: the set opens, and its first batch is already the end.
  auto none = open_index_set(pattern, "nothingmatches", std::nullopt, 10, std::nullopt);
  ASSERT_TRUE(none);
  auto end = none->next_batch();
  EXPECT_TRUE(end && *end == nullptr);
}

TEST(IndexSet, ZeroLimitOpensAndChecksButSearchesNothing) {
  plat::testing::TempDir tmp;
  testing::write_folder_index(tmp.path() / "idx-1", {docs("a", 0, 10)});
  testing::write_folder_index(tmp.path() / "idx-2", {docs("b", 0, 10)});
  // A limit of 0 is not the same as no limit: it yields no rows, while std::nullopt would stream
  // every match.
  auto reader = open_index_set((tmp.path() / "idx-*").string(), "match", std::nullopt, 0, std::nullopt);
  ASSERT_TRUE(reader) << reader.error().text();
  EXPECT_TRUE(reader->hits().empty());
  auto end = reader->next_batch();
  EXPECT_TRUE(end && *end == nullptr);

  // The query is still parsed for every index.
  auto bad = open_index_set((tmp.path() / "idx-*").string(), "title:(", std::nullopt, 0, std::nullopt);
  ASSERT_FALSE(bad);
  // rfind with position 0 can match only at the start, so this tests the prefix and leaves the
  // parser's own wording free.
  EXPECT_EQ(bad.error().message().rfind("query parse error: ", 0), 0U) << bad.error().message();
}

TEST(IndexSet, FirstFailureInPathOrder) {
  plat::testing::TempDir tmp;
  testing::write_folder_index(tmp.path() / "idx-1", {docs("a", 0, 10)});
  fs::create_directory(tmp.path() / "idx-2");  // no meta.json
  fs::create_directory(tmp.path() / "idx-3");
  std::ofstream(tmp.path() / "idx-3" / "meta.json") << "{ not json";
  testing::write_folder_index(tmp.path() / "idx-4", {docs("d", 0, 10)});

  // One path: its failure as it is, on the calling thread.
  const auto alone = [&](const char* name) {
    auto r = open_index_set((tmp.path() / name).string(), "match", std::nullopt, 10, std::nullopt);
    EXPECT_FALSE(r);
    return r ? std::string() : r.error().message();
  };
  const std::string second = alone("idx-2"), third = alone("idx-3");
  EXPECT_EQ(second.rfind("index open failed: ", 0), 0U) << second;
  // The two broken folders must fail with different messages, or the comparison below could not
  // tell whose failure was reported.
  EXPECT_NE(second, third);

  const std::string pattern = (tmp.path() / "idx-*").string();
  // Covers both the top-hit search and streaming. With several threads idx-3 may fail before idx-2
  // does, yet the failure of idx-2 must be the one returned, worded just as when that folder is
  // opened alone.
  for (std::optional<std::uint64_t> limit : {std::optional<std::uint64_t>(10), std::optional<std::uint64_t>()}) {
    for (std::size_t threads : {1, 2, 4}) {
      SCOPED_TRACE(threads);
      std::vector<fs::path> paths = *resolve_index_paths(pattern);
      SearchContext context{std::nullopt, "match", std::nullopt, limit, true};
      auto reader = open_index_set_paths(paths, context, threads);
      ASSERT_FALSE(reader);
      EXPECT_EQ(reader.error().kind(), QuarrixErrorKind::InvalidArgument);
      EXPECT_EQ(reader.error().message(), second);
    }
  }
}

TEST(IndexSet, SchemaMismatch) {
  plat::testing::TempDir tmp;
  testing::write_folder_index(tmp.path() / "idx-1", {docs("a", 0, 10)});
  testing::write_folder_index(tmp.path() / "idx-2", {docs("b", 0, 10)});
  // The same Arrow columns, another engine schema (the title's tokenizer).
  testing::write_folder_index(tmp.path() / "idx-3", {docs("c", 0, 10)}, {false, "raw"});
  const std::string pattern = (tmp.path() / "idx-*").string();
  // idx-2 agrees with idx-1, so the first mismatch names idx-1 and idx-3.
  const std::string message =
      "schema mismatch between indexes: " + (tmp.path() / "idx-1").string() + " vs " + (tmp.path() / "idx-3").string();
  // A limit of 0 searches nothing but must still refuse the set.
  for (std::uint64_t limit : {0, 10}) {
    auto top = open_index_set(pattern, "match", std::nullopt, limit, std::nullopt);
    ASSERT_FALSE(top);
    EXPECT_EQ(top.error().message(), message);
  }
  // Streaming compares the Arrow schemas only.
  EXPECT_TRUE(open_index_set(pattern, "match", std::nullopt, std::nullopt, std::nullopt));
}

}  // namespace
}  // namespace quarrix::client

namespace quarrix::client {
namespace {

// The hits are made up by hand, since a real search would not return documents the segment does
// not have. It holds 15 documents (10 matches and 5 others), so only document 3 exists.
TEST(IndexSet, FailedPageIsRetriedFromTheSameHit) {
  plat::testing::TempDir tmp;
  testing::write_folder_index(tmp.path() / "idx", {docs("a", 0, 10)});
  auto cached = open_cached_index(index_cache_global(), (tmp.path() / "idx").string(), std::nullopt);
  ASSERT_TRUE(cached);
  auto schema = schema_to_arrow((*cached)->index.schema(), std::vector<std::string>{"title", "_score"}, true);
  ASSERT_TRUE(schema);
  // Two hits past the segment's documents; the better-ranked one is fetched last in address order.
  std::vector<MultiIndexHit> hits = {{0, 0, 3, 2.0F}, {0, 0, 88888, 1.5F}, {0, 0, 77777, 1.0F}};
  auto reader = MultiIndexReader::search({(*cached)->reader.searcher()}, hits, 10, *schema,
                                         strip_score_column(*schema).first);
  // The second call must fail in the same way. If a failed page moved the position forward, it
  // would report another document or the end.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto batch = reader.next_batch();
    ASSERT_FALSE(batch);
    EXPECT_EQ(batch.error().error.message(), "Failed to lookup Doc #88888.");
    EXPECT_EQ(batch.error().text().rfind("External error: ", 0), 0U);
  }
}

}  // namespace
}  // namespace quarrix::client
