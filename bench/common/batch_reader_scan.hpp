#pragma once
// Timed full scans of an index through the batch reader, and the best of several passes.
#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "quarrix-extension/quarrix-client/src/stream/batch_reader.hpp"
#include "quarrix/src/query/all_query.hpp"

namespace quarrix::bench {

struct Scan {
  double seconds = 0;
  std::uint64_t rows = 0;
  std::uint64_t bytes = 0;  // text bytes of Utf8 columns
};

// Every document of `searcher` read as Arrow batches of `columns`; throws std::runtime_error on failure.
inline Scan scan_all_documents(const Searcher& searcher, const std::vector<std::string>& columns) {
  auto reader = client::QuarrixBatchReader::create(searcher, AllQuery(), columns, std::nullopt, false, false);
  if (!reader) throw std::runtime_error("reader");
  Scan s;
  const auto t0 = std::chrono::steady_clock::now();
  for (;;) {
    auto batch = reader->next_batch();
    if (!batch) throw std::runtime_error(batch.error().text());
    if (*batch == nullptr) break;
    s.rows += (*batch)->num_rows();
    for (const auto& column : (*batch)->columns()) {
      if (column.type()->id() == plat::arrow::TypeId::Utf8) s.bytes += column.data()->buffers[2]->size();
    }
  }
  s.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return s;
}

// The fastest of `passes` runs of `f`.
template <typename F>
Scan best_of(int passes, F f) {
  Scan b;
  for (int p = 0; p < passes; ++p) {
    Scan s = f();
    if (p == 0 || s.seconds < b.seconds) b = s;
  }
  return b;
}

}  // namespace quarrix::bench
