// The full-text engine on the reference corpus along the path users take: indexing through the index
// writer (and through the segment writer directly, for comparison), then every query kind and the
// counts on the index it leaves, each query's match count checked against a count over the corpus.
// run.sh runs it beside the Xapian and SQLite FTS5 anchors and prints the table; see README.md.
//
//   quarrix_engine_bench index-writer <corpus.jsonl> <dir> <threads>
//   quarrix_engine_bench index-direct <corpus.jsonl> <dir>
//   quarrix_engine_bench query <dir> <corpus.jsonl> <queries.txt> <reps>
//   quarrix_engine_bench deletes <dir> <corpus.jsonl> <queries.txt> <reps> <term>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/common/fts_corpus.hpp"
#include "bench/common/index_folder.hpp"
#include "bench/common/query_file.hpp"
#include "bench/common/result_check.hpp"
#include "bench/common/top_ten.hpp"
#include "bench/quarrix-engine/brute_force.hpp"
#include "bench/quarrix-engine/writer_index.hpp"
#include "bench/quarrix-query/corpus_index.hpp"
#include "quarrix/src/index/searcher.hpp"
#include "quarrix/src/query/bm25_statistics.hpp"
#include "quarrix/src/query/boolean_query/boolean_query.hpp"
#include "quarrix/src/query/phrase_query/phrase_query.hpp"
#include "quarrix/src/query/term_query.hpp"

namespace {

using namespace quarrix;
using bench::check;
using bench::QueryLine;

constexpr Field kText{0};
const char* const kKinds[] = {"common", "rare", "and2", "or2", "or3", "phrase"};

// Steady clock, so the difference of two readings can't go negative if the system time is set
// during a run. The value has no meaning on its own, only as one end of an interval.
double now_us() {
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Nearest-rank percentile, so the result is a sample that was really measured and not an
// interpolation. The vector is taken by value because it is sorted here, while callers keep theirs
// in recording order. With 20 samples, p50 gives rank ceil(10) = 10 and returns v[9]; p99 gives
// ceil(19.8) = 20 and returns v[19], the slowest. No samples give 0.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto k = static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(v.size())));
  // Ranks start at 1 and indices at 0; the max keeps p = 0 from reaching index -1.
  return v[std::max<std::size_t>(k, 1) - 1];
}

// Asks for term frequencies because BM25 needs them. Positions are left to the phrase branch of
// build, which makes its own terms.
std::unique_ptr<Query> term_query(const std::string& word) {
  return std::make_unique<TermQuery>(Term::from_field_text(kText, word), RecordOption::WithFreqs);
}

// Turns a query line into an engine query by its kind. A new object is made on each call, so the
// timed callers include construction in their figures. A common or rare line without terms throws
// from at(0), which main reports as an error.
std::unique_ptr<Query> build(const QueryLine& q) {
  if (q.cat == "common" || q.cat == "rare") return term_query(q.terms.at(0));
  if (q.cat == "phrase") {
    std::vector<PhraseTerm> terms;
    // The offset i ties each term to its place in the phrase: three terms get 0, 1 and 2, so they
    // match at positions p, p+1 and p+2.
    for (std::size_t i = 0; i < q.terms.size(); ++i) terms.emplace_back(i, Term::from_field_text(kText, q.terms[i]));
    return std::make_unique<PhraseQuery>(check(PhraseQuery::create(std::move(terms)), "phrase"));
  }
  std::vector<std::unique_ptr<Query>> terms;
  for (const auto& t : q.terms) terms.push_back(term_query(t));
  if (q.cat == "and2") return std::make_unique<BooleanQuery>(BooleanQuery::all_must(std::move(terms)));
  if (q.cat == "or2" || q.cat == "or3") return std::make_unique<BooleanQuery>(BooleanQuery::all_should(std::move(terms)));
  // An unknown kind stops the run here, so a misspelt line can't pass for a query with no matches.
  throw std::runtime_error("unknown query kind " + q.cat);
}

// From building the query to holding its top 10 by BM25 over every segment (the threshold carried from
// one segment to the next).
[[gnu::noinline]] double top10(const Searcher& searcher, const QueryLine& q) {
  auto query = build(q);
  // Made once from the whole searcher, ahead of the segment loop, so scores from different
  // segments rest on the same statistics and can compete in one top 10.
  const SearcherStatistics statistics(searcher);
  auto weight = check(query->weight(ScoringMode::enabled(searcher, statistics)), "weight");
  bench::Top10 top;
  for (const auto& reader : searcher.segment_readers()) {
    // The lambda has to hand push's result back to the scan, which prunes by it. Passing
    // top.threshold() again for each segment lets the hits already held rule out weaker documents
    // in the next one.
    check(weight->for_each_pruning(top.threshold(), *reader, [&](DocId d, Score s) { return top.push(d, s); }),
          "search");
  }
  return top.checksum();
}

// The same timings in two groupings: by_kind pools the queries of a kind for the summary, by_query
// runs parallel to the query list. The map is ordered, so kinds print in alphabetical order.
struct Samples {
  std::map<std::string, std::vector<double>> by_kind;
  std::vector<std::vector<double>> by_query;
};

// Prints one JSON member without a comma before or after it, so the caller places the separators
// between members.
void print_kinds(const char* name, const Samples& s) {
  std::printf("\"%s\":{", name);
  bool first = true;
  for (const auto& [kind, v] : s.by_kind) {
    std::printf("%s\"%s\":{\"n\":%zu,\"p50_us\":%.2f,\"p99_us\":%.2f}", first ? "" : ",", kind.c_str(), v.size(),
                percentile(v, 50), percentile(v, 99));
    first = false;
  }
  std::printf("}");
}

// Runs `measure` over every query `reps` times after a warm-up pass, recording each call's µs.
template <typename F>
Samples repeat(const std::vector<QueryLine>& qs, int reps, F measure) {
  Samples s;
  s.by_query.resize(qs.size());
  // Pass -1 is the warm-up: with reps = 20 each query runs 21 times and leaves 20 samples. A full
  // pass over the queries ends before the next starts, so repetitions of one query are spread out
  // and not run back to back. With reps at 0 only the warm-up runs and the percentiles print as 0.
  for (int r = -1; r < reps; ++r) {
    for (std::size_t i = 0; i < qs.size(); ++i) {
      const double t0 = now_us();
      measure(qs[i]);
      // The interval is closed before anything is stored, which keeps the map lookup and vector
      // growth out of the figure.
      const double us = now_us() - t0;
      if (r < 0) continue;
      s.by_kind[qs[i].cat].push_back(us);
      s.by_query[i].push_back(us);
    }
  }
  return s;
}

// Every query's count against the corpus's; prints the mismatches to stderr and gives their number.
std::size_t check_counts(const Searcher& searcher, const std::vector<QueryLine>& qs,
                         const std::vector<std::uint64_t>& expected) {
  std::size_t wrong = 0;
  for (std::size_t i = 0; i < qs.size(); ++i) {
    // expected must be in the order of qs, as the two are matched by index. Only counts are
    // compared; the hits that top10 finds are not checked here.
    const std::uint64_t n = check(build(qs[i])->count(searcher), "count");
    if (n == expected[i]) continue;
    ++wrong;
    std::fprintf(stderr, "count mismatch: %s", qs[i].cat.c_str());
    for (const auto& t : qs[i].terms) std::fprintf(stderr, " %s", t.c_str());
    std::fprintf(stderr, ": index %llu, corpus %llu\n", static_cast<unsigned long long>(n),
                 static_cast<unsigned long long>(expected[i]));
  }
  return wrong;
}

// Counts over the corpus first, then checks the index, then times it. A mismatch doesn't stop the
// timing: the report still prints with the number of mismatches, and the exit code becomes 1.
int run_query(const std::string& dir, const std::string& corpus, const std::string& queries, int reps) {
  const auto qs = bench::load_query_file(queries);
  // The queries are loaded first because only tokens that are query terms are kept. The loaded
  // corpus is a temporary, gone after this statement, so it takes no memory while the index is
  // timed.
  const bench::BruteForceCounts truth(bench::load_corpus(corpus), qs);
  std::vector<std::uint64_t> expected;
  for (const QueryLine& q : qs) expected.push_back(truth.count(q));
  const Searcher searcher = bench::open_folder_searcher(dir);
  const std::size_t wrong = check_counts(searcher, qs, expected);

  double checksum = 0;
  // Feeding each result into a printed sum keeps the work from being dropped as unused. Warm-up
  // results are added too, so checksums compare only between runs with the same reps and queries.
  const Samples top = repeat(qs, reps, [&](const QueryLine& q) { checksum += top10(searcher, q); });
  const Samples counts = repeat(qs, reps, [&](const QueryLine& q) { checksum += check(build(q)->count(searcher), "count"); });

  std::printf("{\"engine\":\"quarrix\",\"mode\":\"query\",\"segments\":%zu,\"queries\":%zu,\"count_mismatches\":%zu,"
              "\"checksum\":%.3f,",
              searcher.segment_readers().size(), qs.size(), wrong, checksum);
  print_kinds("top10", top);
  std::printf(",");
  print_kinds("count", counts);
  // Per query: the median of its repetitions and its count, for the tails and the anchors' counts.
  std::printf(",\"per_query\":[");
  for (std::size_t i = 0; i < qs.size(); ++i) {
    std::string text;
    for (const auto& t : qs[i].terms) text += (text.empty() ? "" : " ") + t;
    // The median is that of the top-10 timings, not of the counts, and matches is the corpus's
    // number, not the index's.
    std::printf("%s{\"kind\":\"%s\",\"q\":\"%s\",\"p50_us\":%.2f,\"matches\":%llu}", i == 0 ? "" : ",",
                qs[i].cat.c_str(), text.c_str(), percentile(top.by_query[i], 50),
                static_cast<unsigned long long>(expected[i]));
  }
  std::printf("]}\n");
  return wrong == 0 ? 0 : 1;
}

// Changes the index in dir: the deletion is committed and stays after the run. Running query mode
// on the same folder later would compare it with counts of the full corpus.
int run_deletes(const std::string& dir, const std::string& corpus, const std::string& queries, int reps,
                const std::string& term) {
  std::vector<QueryLine> qs;
  for (auto& q : bench::load_query_file(queries)) {
    if (q.cat == "common") qs.push_back(std::move(q));
  }
  std::vector<QueryLine> with_deleted = qs;
  // The deleted term joins the list only for the corpus count, which knows no term outside its
  // queries; without this line count_without would leave no document out. qs itself stays as it
  // was, so the term is neither checked nor timed.
  with_deleted.push_back(QueryLine{"rare", {term}});
  const bench::BruteForceCounts truth(bench::load_corpus(corpus), with_deleted);
  std::vector<std::uint64_t> expected;
  for (const QueryLine& q : qs) expected.push_back(truth.count_without(q, term));
  // Must come before the searcher is opened, so that the searcher sees the committed deletes.
  bench::delete_documents_with(dir, term);
  const Searcher searcher = bench::open_folder_searcher(dir);
  const std::size_t wrong = check_counts(searcher, qs, expected);
  std::uint64_t total = 0;
  const Samples counts = repeat(qs, reps, [&](const QueryLine& q) { total += check(build(q)->count(searcher), "count"); });
  std::printf("{\"engine\":\"quarrix\",\"mode\":\"deletes\",\"deleted_term\":\"%s\",\"deleted_docs\":%llu,"
              "\"count_mismatches\":%zu,\"total\":%llu,",
              term.c_str(), static_cast<unsigned long long>(truth.count(QueryLine{"rare", {term}})), wrong,
              static_cast<unsigned long long>(total));
  print_kinds("count", counts);
  std::printf("}\n");
  return wrong == 0 ? 0 : 1;
}

// Reads the folder's size itself, after the build has ended, since its arguments are evaluated
// before the call. MB are 1e6 bytes: 50,000,000 bytes in 2.5 s print as 20.000.
void print_index(const char* path, const quarrix::bench::CorpusIndexStats& st, const std::string& dir) {
  std::printf("{\"engine\":\"quarrix\",\"mode\":\"index\",\"path\":\"%s\",\"threads\":1,\"docs\":%zu,\"bytes\":%.0f,"
              "\"seconds\":%.4f,\"cpu_seconds\":%.4f,\"MB_per_s\":%.3f,\"segments\":1,\"index_bytes\":%.0f}\n",
              path, st.docs, st.bytes, st.seconds, st.cpu_seconds, st.bytes / 1e6 / st.seconds,
              quarrix::bench::folder_bytes(dir));
}

}  // namespace

// Exit codes: 0 for success, 1 for a count mismatch or an exception, 2 for an unknown mode or a
// wrong number of arguments. argc includes the program name, so query with its four operands needs
// 6.
int main(int argc, char** argv) {
  try {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "index-direct" && argc == 4) {
      print_index("direct", quarrix::bench::build_corpus_index(quarrix::bench::load_corpus(argv[2]), argv[3]), argv[3]);
      return 0;
    }
    if (mode == "index-writer" && argc == 5) {
      // A thread count that isn't a number makes stoul throw, which ends in the handler below.
      // Throughput is computed from the commit span alone; the merge time is printed beside it.
      const auto st = quarrix::bench::index_through_writer(quarrix::bench::load_corpus(argv[2]), argv[3],
                                                           std::stoul(argv[4]));
      std::printf("{\"engine\":\"quarrix\",\"mode\":\"index\",\"path\":\"writer\",\"threads\":%s,\"docs\":%zu,"
                  "\"bytes\":%.0f,\"seconds\":%.4f,\"cpu_seconds\":%.4f,\"MB_per_s\":%.3f,\"segments_committed\":%zu,"
                  "\"merge_seconds\":%.4f,\"segments\":%zu,\"index_bytes\":%.0f}\n",
                  argv[4], st.docs, st.bytes, st.commit_seconds, st.commit_cpu_seconds,
                  st.bytes / 1e6 / st.commit_seconds, st.segments_committed, st.merged_seconds, st.segments_merged,
                  st.index_bytes);
      return 0;
    }
    if (mode == "query" && argc == 6) return run_query(argv[2], argv[3], argv[4], std::atoi(argv[5]));
    if (mode == "deletes" && argc == 7) return run_deletes(argv[2], argv[3], argv[4], std::atoi(argv[5]), argv[6]);
    std::fprintf(stderr, "usage: see the head of engine_bench.cpp\n");
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error: %s\n", e.what());
    return 1;
  }
}
