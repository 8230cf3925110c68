// Codec choice and serialization, value reads, rank/select and writer recording of columnar fast fields.

#include <benchmark/benchmark.h>

#include <random>

#include "quarrix/columnar/column_index/optional_index.hpp"
#include "quarrix/columnar/column_values/u64_codecs.hpp"
#include "quarrix/columnar/writer/columnar_writer.hpp"

namespace quarrix::columnar {
namespace {

constexpr std::size_t kRows = 1'000'000;

// The fixed seed gives the same values on every run. Any shape other than 0 climbs by 13 per row
// with noise of 0 to 7, so the values strictly increase; row 2 falls between 1000000026 and
// 1000000033.
std::vector<std::uint64_t> make_values(int shape) {
  std::mt19937_64 rng(1);
  std::vector<std::uint64_t> v(kRows);
  for (std::size_t i = 0; i < kRows; ++i)
    v[i] = shape == 0 ? rng() % 100'000 : 1'000'000'000ULL + 13 * i + rng() % 8;
  return v;
}

// Aborts on a failed write, so no benchmark goes on to measure incomplete bytes.
std::vector<std::uint8_t> serialize(const std::vector<std::uint64_t>& values) {
  std::vector<std::uint8_t> out;
  VecSink sink(out);
  SpanIterable<std::uint64_t> src(values);
  if (!write_u64_column_values(src, kNumericCodecs, sink)) std::abort();
  return out;
}

// Shape 0: random below 100000 (bit-packed wins); shape 1: a noisy line (blockwise linear wins).
void BM_ChooseAndSerialize1M(benchmark::State& state) {
  const auto values = make_values(static_cast<int>(state.range(0)));
  // Each iteration serializes into a new vector, so its growth is part of the time along with
  // codec choice and encoding.
  for (auto _ : state) benchmark::DoNotOptimize(serialize(values));
  state.SetItemsProcessed(state.iterations() * kRows);
}
BENCHMARK(BM_ChooseAndSerialize1M)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_GetVal(benchmark::State& state) {
  const auto bytes = serialize(make_values(static_cast<int>(state.range(0))));
  auto col = *open_u64_column_values(OwnedBytes(bytes));
  std::uint32_t row = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(col->get_val(row));
    // The step shares no factor with kRows, so the walk reaches every row once before it repeats,
    // in jumps instead of neighbouring reads: after 997794 comes 5713.
    row = (row + 7919) % kRows;
  }
}
BENCHMARK(BM_GetVal)->Arg(0)->Arg(1);

void BM_GetValBatch(benchmark::State& state) {
  const auto bytes = serialize(make_values(static_cast<int>(state.range(0))));
  auto col = *open_u64_column_values(OwnedBytes(bytes));
  std::vector<std::uint32_t> idx(1024);
  // The indices ascend and span nearly the whole column: the last is 1023 * 977 = 999471, so the
  // remainder never wraps at this batch size.
  for (std::size_t i = 0; i < idx.size(); ++i) idx[i] = static_cast<std::uint32_t>(i * 977 % kRows);
  std::vector<std::uint64_t> out(idx.size());
  for (auto _ : state) {
    col->get_val_batch(idx, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * idx.size());
}
BENCHMARK(BM_GetValBatch)->Arg(0)->Arg(1);

// Builds an index over kRows documents in which 0, every, 2 * every and so on have a value; 100
// gives 10000 of them. The step must be at least 1, or the loop would not advance.
OptionalIndex make_index(std::uint32_t every) {
  std::vector<std::uint32_t> docs;
  for (std::uint32_t d = 0; d < kRows; d += every) docs.push_back(d);
  std::vector<std::uint8_t> out;
  VecSink sink(out);
  SpanIterable<std::uint32_t> seq(docs);
  if (!serialize_optional_index(seq, kRows, sink)) std::abort();
  return *OptionalIndex::open(OwnedBytes(out));
}

// Arg: every n-th document present (2: dense blocks, 100: sparse blocks).
void BM_Rank(benchmark::State& state) {
  const auto idx = make_index(static_cast<std::uint32_t>(state.range(0)));
  std::uint32_t doc = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(idx.rank(doc));
    // The odd step alternates even and odd documents, so with every second document present, half
    // of the ranks are asked for absent ones.
    doc = (doc + 7919) % kRows;
  }
}
BENCHMARK(BM_Rank)->Arg(2)->Arg(100);

void BM_SelectAscending(benchmark::State& state) {
  const auto idx = make_index(static_cast<std::uint32_t>(state.range(0)));
  for (auto _ : state) {
    // Each pass makes its own cursor because the ranks start again from 0.
    SelectCursor cursor = idx.select_cursor();
    for (std::uint32_t r = 0; r < idx.num_non_null(); ++r) benchmark::DoNotOptimize(cursor.select(r));
  }
  state.SetItemsProcessed(state.iterations() * idx.num_non_null());
}
BENCHMARK(BM_SelectAscending)->Arg(2)->Arg(100)->Unit(benchmark::kMillisecond);

void BM_WriterRecord(benchmark::State& state) {
  for (auto _ : state) {
    // A new writer per iteration lets the document ids start at 0 again. Only recording is
    // measured, with the writer's construction and destruction; nothing is serialized.
    ColumnarWriter w;
    for (std::uint32_t d = 0; d < 100'000; ++d) {
      w.record_numerical(d, "count", NumericalValue::u64(d * 3));
      w.record_str(d, "kind", d % 2 ? "tool" : "text");
      w.record_bool(d, "ok", d % 5 == 0);
    }
    benchmark::DoNotOptimize(w);
  }
  // Three records for each of the 100000 documents.
  state.SetItemsProcessed(state.iterations() * 300'000);
}
BENCHMARK(BM_WriterRecord)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quarrix::columnar

BENCHMARK_MAIN();
