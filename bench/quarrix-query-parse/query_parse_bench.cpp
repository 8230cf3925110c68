// Query-parse latency: a query text to its logical tree over a two-text-field schema with a few
// typed fields, as the index client parses every query. Xapian's query parser reads the same texts
// (its own syntax for the same meaning) in the same run as the anchor.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "quarrix/src/query/query_parser/query_parser.hpp"

#ifdef QUERY_PARSE_BENCH_WITH_XAPIAN
#include <xapian.h>
#endif

namespace {

using namespace quarrix;

struct NamedQuery {
  const char* name;
  const char* ours;
  const char* xapian;
};

// Typical queries: single words, juxtaposed words, boolean operators with a field, a phrase with a
// slop and a negation, a range, and a longer mixed query.
const std::vector<NamedQuery> kQueries = {
    {"one_word", "library", "library"},
    {"two_words", "debian package", "debian package"},
    {"and_field", "title:wolf AND body:forest", "title:wolf AND body:forest"},
    {"phrase_not", "\"free software\"~2 -proprietary", "\"free software\" -proprietary"},
    {"range", "title:wolf AND count:[1 TO 5]", "title:wolf AND 1..5"},
    {"mixed_8_terms", "(python OR perl) AND title:\"command line\" -windows^2 library tools documentation",
     "(python OR perl) AND title:\"command line\" -windows library tools documentation"},
};

Schema bench_schema() {
  SchemaBuilder b;
  TextOptions text;
  text.indexing = TextFieldIndexing{RecordOption::WithFreqsAndPositions, true, "default"};
  (void)b.add_field(*FieldEntry::new_text("title", text));
  (void)b.add_field(*FieldEntry::new_text("body", text));
  (void)b.add_field(*FieldEntry::new_u64("count", NumericOptions{.indexed = true, .fast = true}));
  (void)b.add_field(*FieldEntry::new_date("when", DateOptions{.indexed = true}));
  return std::move(b).build();
}

void BM_Quarrix(benchmark::State& state, const NamedQuery* q) {
  const auto parser = QueryParser::for_index(bench_schema(), TokenizerManager::with_default_tokenizers());
  if (!parser.parse_logical(q->ours)) {
    state.SkipWithError("the query does not parse");
    return;
  }
  for (auto _ : state) {
    auto r = parser.parse_logical(q->ours);
    benchmark::DoNotOptimize(r);
  }
}

#ifdef QUERY_PARSE_BENCH_WITH_XAPIAN
void BM_XapianAnchor(benchmark::State& state, const NamedQuery* q) {
  Xapian::QueryParser parser;
  parser.add_prefix("title", "S");
  parser.add_prefix("body", "B");
  Xapian::NumberRangeProcessor range(0);
  parser.add_rangeprocessor(&range);
  parser.set_default_op(Xapian::Query::OP_OR);
  const unsigned flags = Xapian::QueryParser::FLAG_DEFAULT | Xapian::QueryParser::FLAG_BOOLEAN_ANY_CASE;
  for (auto _ : state) {
    Xapian::Query r = parser.parse_query(q->xapian, flags);
    benchmark::DoNotOptimize(r);
  }
}
#endif

[[maybe_unused]] const bool kRegistered = [] {
  for (const auto& q : kQueries) {
    benchmark::RegisterBenchmark((std::string("quarrix/") + q.name).c_str(), BM_Quarrix, &q);
#ifdef QUERY_PARSE_BENCH_WITH_XAPIAN
    benchmark::RegisterBenchmark((std::string("xapian/") + q.name).c_str(), BM_XapianAnchor, &q);
#endif
  }
  return true;
}();

}  // namespace

BENCHMARK_MAIN();
