// Query texts parsed and run over segments written by the segment writer, counted against the same
// predicate evaluated over the documents: the parser's terms must be the indexer's terms.

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "quarrix/src/index/searcher.hpp"
#include "quarrix/src/query/query_parser/logical_query_conversion.hpp"
#include "quarrix/src/query/tests/test_index.hpp"

namespace quarrix {
namespace {

using testing::TestDoc;
using testing::TestObject;

enum : std::uint32_t { kTitle, kCount, kDelta, kFlag, kAttrs };

struct Doc {
  std::vector<std::string> words;
  std::uint64_t count;
  std::int64_t delta;
  bool flag;
  std::string color;
  std::int64_t size;
  bool has(const std::string& w) const { return std::find(words.begin(), words.end(), w) != words.end(); }
};

Schema schema() {
  SchemaBuilder b;
  TextOptions text;
  text.indexing = TextFieldIndexing{RecordOption::WithFreqsAndPositions, true, "default"};
  const NumericOptions num{.indexed = true, .fast = true};
  JsonObjectOptions json;
  json.indexing = TextFieldIndexing{RecordOption::WithFreqsAndPositions, true, "default"};
  EXPECT_TRUE(b.add_field(*FieldEntry::new_text("title", text)));
  EXPECT_TRUE(b.add_field(*FieldEntry::new_u64("count", num)));
  EXPECT_TRUE(b.add_field(*FieldEntry::new_i64("delta", NumericOptions{.indexed = true})));
  EXPECT_TRUE(b.add_field(*FieldEntry::new_bool("flag", num)));
  EXPECT_TRUE(b.add_field(*FieldEntry::new_json("attrs", json)));
  return std::move(b).build();
}

TEST(QueryTextSearch, CountsMatchThePredicates) {
  const std::vector<std::string> vocab = {"wolf", "Forest", "river", "stone", "night"};
  const std::vector<std::string> colors = {"red", "blue", "green"};
  std::mt19937 rng(7);
  std::vector<Doc> docs;
  testing::TestIndex index(schema());
  for (int seg = 0; seg < 3; ++seg) {
    std::vector<TestDoc> batch;
    for (int i = 0; i < 150; ++i) {
      Doc d;
      std::string title;
      for (int w = 0, n = 1 + static_cast<int>(rng() % 4); w < n; ++w) {
        d.words.push_back(vocab[rng() % vocab.size()]);
        title += (w ? " " : "") + d.words.back();
      }
      for (auto& w : d.words) std::transform(w.begin(), w.end(), w.begin(), ::tolower);
      d.count = rng() % 10;
      d.delta = static_cast<std::int64_t>(rng() % 11) - 5;
      d.flag = rng() % 2 == 0;
      d.color = colors[rng() % colors.size()];
      d.size = static_cast<std::int64_t>(rng() % 6);
      batch.push_back(TestDoc{{kTitle, title},
                              {kCount, d.count},
                              {kDelta, d.delta},
                              {kFlag, d.flag},
                              {kAttrs, TestObject{{{"color", d.color}, {"size", d.size}}}}});
      docs.push_back(std::move(d));
    }
    index.add_segment(batch);
  }
  auto searcher = index.searcher();
  const auto parser = QueryParser::for_index(schema(), TokenizerManager::with_default_tokenizers());

  const std::vector<std::pair<std::string, std::function<bool(const Doc&)>>> cases = {
      {"wolf", [](const Doc& d) { return d.has("wolf"); }},
      {"FOREST river", [](const Doc& d) { return d.has("forest") || d.has("river"); }},
      {"title:wolf AND count:[1 TO 5]", [](const Doc& d) { return d.has("wolf") && d.count >= 1 && d.count <= 5; }},
      {"+stone -night", [](const Doc& d) { return d.has("stone") && !d.has("night"); }},
      {"count:3 OR count:7", [](const Doc& d) { return d.count == 3 || d.count == 7; }},
      {"count:{2 TO 6} AND NOT wolf", [](const Doc& d) { return d.count > 2 && d.count < 6 && !d.has("wolf"); }},
      {"stone OR -night", [](const Doc& d) { return d.has("stone") || !d.has("night"); }},
      {"wolf AND NOT (river OR night)", [](const Doc& d) { return d.has("wolf") && !d.has("river") && !d.has("night"); }},
      {"delta:-3 OR delta:[4 TO *]", [](const Doc& d) { return d.delta == -3 || d.delta >= 4; }},
      {"flag:true AND (wolf OR stone)", [](const Doc& d) { return d.flag && (d.has("wolf") || d.has("stone")); }},
      {"attrs.color:red AND attrs.size:2", [](const Doc& d) { return d.color == "red" && d.size == 2; }},
      {"*", [](const Doc&) { return true; }},
      {"title:[* TO *]", [](const Doc&) { return false; }},
  };
  for (const auto& [text, predicate] : cases) {
    auto query = parse_query(parser, text);
    ASSERT_TRUE(query.has_value()) << text << ": " << query.error().text();
    auto count = (*query)->count(*searcher);
    ASSERT_TRUE(count.has_value()) << text << ": " << count.error().text();
    const auto expected = static_cast<std::uint64_t>(std::count_if(docs.begin(), docs.end(), predicate));
    EXPECT_EQ(*count, expected) << text;
  }
}

}  // namespace
}  // namespace quarrix
