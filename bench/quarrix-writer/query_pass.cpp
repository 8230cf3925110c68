// The single-term top-10 pass of the query benchmark, run on an index the writer committed to disk.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/common/top_ten.hpp"
#include "quarrix/src/directory/mmap_directory.hpp"
#include "quarrix/src/index/index_reader.hpp"
#include "quarrix/src/index/meta_file.hpp"
#include "quarrix/src/index/searcher.hpp"
#include "quarrix/src/query/term_query.hpp"

namespace {

using namespace quarrix;

using bench::Top10;

}  // namespace

// Measures top-10 latency for single-term queries on an index already on disk. It opens the
// folder, loads the metadata and takes one searcher that serves all queries, then reads the query
// file, keeping the category and the first word of each line. Each category is run in turn and
// gets one printed line, and a failure to open or search throws.
int run_query_pass(const std::string& folder, const std::string& queries_path, int reps) {
  auto mmap = MmapDirectory::open(folder);
  if (!mmap) throw std::runtime_error("directory");
  auto dir = ManagedDirectory::wrap(std::make_unique<MmapDirectory>(std::move(*mmap)));
  if (!dir) throw std::runtime_error("managed directory");
  SegmentMetaInventory inventory;
  auto meta = load_index_meta(*dir, inventory);
  if (!meta) throw std::runtime_error(meta.error().text());
  Index index = Index::from_parts(std::move(*dir), *meta, inventory);
  auto reader = index.reader();
  if (!reader) throw std::runtime_error(reader.error().text());
  const Searcher searcher = reader->searcher();

  std::vector<std::pair<std::string, std::string>> queries;  // category, first word
  std::ifstream in(queries_path);
  for (std::string line; std::getline(in, line);) {
    const auto tab = line.find('\t');
    // Lines without a tab are skipped, so "common<tab>Some Words" gives the pair "common" and
    // "some".
    if (tab == std::string::npos) continue;
    std::istringstream words(line.substr(tab + 1));
    std::string w;
    words >> w;
    // The unsigned char parameter matters: tolower is undefined for negative values, which bytes
    // above 127 can be as plain char.
    std::transform(w.begin(), w.end(), w.begin(), [](unsigned char c) { return std::tolower(c); });
    queries.emplace_back(line.substr(0, tab), w);
  }
  for (const char* cat : {"common", "rare"}) {
    std::vector<double> us;
    // Pass -1 warms the caches and isn't recorded, so 5 reps mean six passes.
    for (int r = -1; r < reps; ++r) {
      for (const auto& [c, word] : queries) {
        if (c != cat) continue;
        const auto t0 = std::chrono::steady_clock::now();
        // Statistics and weight are built inside the timed span, so their cost is part of each
        // latency.
        const SearcherStatistics statistics(searcher);
        TermQuery q(Term::from_field_text(Field(0), word), RecordOption::WithFreqs);
        auto w = q.weight(ScoringMode::enabled(searcher, statistics));
        if (!w) throw std::runtime_error(w.error().text());
        // One collector serves all segments, so the threshold reached in one segment is where
        // pruning starts in the next.
        Top10 top;
        for (const auto& seg : searcher.segment_readers()) {
          Status st = (*w)->for_each_pruning(top.threshold(), *seg, [&](DocId d, Score s) { return top.push(d, s); });
          if (!st) throw std::runtime_error(st.error().text());
        }
        const double t = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
        if (r >= 0) us.push_back(t);
      }
    }
    std::sort(us.begin(), us.end());
    double sum = 0;
    for (double x : us) sum += x;
    // Leaves before the mean divides by the sample count and before the percentiles index into the
    // list.
    if (us.empty()) continue;
    // With 200 samples, p50 is the element at index 100 and p99 the one at index 198.
    std::printf("top10 %s on %zu segments: mean %.1f us, p50 %.1f us, p99 %.1f us (%zu runs)\n", cat,
                searcher.segment_readers().size(), sum / static_cast<double>(us.size()), us[us.size() / 2],
                us[std::min(us.size() - 1, us.size() * 99 / 100)], us.size());
  }
  return 0;
}
