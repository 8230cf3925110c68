// Opening a segment reads footers and tables of contents only, so its time should not grow with the
// segment's terms; IndexReader::searcher is a counted-reference load, called by every query.
#include <benchmark/benchmark.h>

#include <string>

#include "quarrix/src/index/index_reader.hpp"
#include "quarrix/src/index/tests/reader_fixture.hpp"
#include "quarrix/src/index/tests/test_segment_writer.hpp"

namespace {

using namespace quarrix;
using namespace quarrix::testing;

// A segment whose body field holds `num_terms` terms of 4 documents each.
std::pair<Index, SegmentMeta> segment_of(std::int64_t num_terms) {
  Index index = ram_index();
  TestSegment spec;
  spec.max_doc = 1024;
  TestTermField body{kBody, RecordOption::WithFreqs, {}, 0};
  for (std::int64_t t = 0; t < num_terms; ++t) {
    const auto d = static_cast<DocId>(t % 1000);
    body.terms["term" + std::to_string(t)] = {d, d + 1, d + 2, d + 3};
  }
  spec.fields.push_back(std::move(body));
  spec.fieldnorms[kBody] = std::vector<std::uint8_t>(spec.max_doc, 1);
  SegmentMeta meta = write_test_segment(index, spec);
  return {std::move(index), std::move(meta)};
}

void BM_SegmentOpen(benchmark::State& state) {
  auto [index, meta] = segment_of(state.range(0));
  const Segment segment(index, meta);
  for (auto _ : state) {
    auto reader = SegmentReader::open(segment);
    if (!reader) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(reader);
  }
}
BENCHMARK(BM_SegmentOpen)->Arg(1000)->Arg(100000);

// Open plus the first use of the field's inverted index (the dictionary sub-file opened).
void BM_SegmentOpenAndFirstField(benchmark::State& state) {
  auto [index, meta] = segment_of(state.range(0));
  const Segment segment(index, meta);
  for (auto _ : state) {
    auto reader = SegmentReader::open(segment);
    auto inverted = (*reader)->inverted_index(Field(kBody));
    benchmark::DoNotOptimize(inverted);
  }
}
BENCHMARK(BM_SegmentOpenAndFirstField)->Arg(1000)->Arg(100000);

// Built once, on first use by whichever thread comes first.
const IndexReader& shared_reader() {
  static const std::unique_ptr<IndexReader> reader = [] {
    auto [index, meta] = segment_of(1000);
    commit_segments(index, {meta}, 1);
    auto builder = IndexReaderBuilder::from_index(index);
    builder.reload_mode = ReloadMode::Manual;
    return std::make_unique<IndexReader>(std::move(*std::move(builder).try_build()));
  }();
  return *reader;
}

void BM_Searcher(benchmark::State& state) {
  const IndexReader& reader = shared_reader();
  for (auto _ : state) {
    Searcher s = reader.searcher();
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_Searcher)->Threads(1)->Threads(8);

}  // namespace

BENCHMARK_MAIN();
