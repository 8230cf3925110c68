// Throughput of the transcript reader on one core, next to simdjson merely parsing the same lines.
//
//   parser_bench <corpus file> [repetitions]
//
// The corpus is read into memory first; each pass hands every line to the parser as a view into that
// buffer. The best of the repetitions is reported.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include <simdjson.h>

#include "platform/fs/files.hpp"
#include "tidewright/src/parser/transcript_reader.hpp"

namespace {

struct PassResult {
  double seconds = 0;
  std::uint64_t records = 0;
};

PassResult best_of(int repetitions, const std::function<std::uint64_t()>& pass) {
  PassResult best;
  for (int i = 0; i < repetitions; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const std::uint64_t records = pass();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (i == 0 || seconds < best.seconds) best = {seconds, records};
  }
  return best;
}

void report(const char* name, const PassResult& r, std::uint64_t bytes, std::uint64_t lines, bool with_records) {
  const double mb = static_cast<double>(bytes) / (1024.0 * 1024.0);
  std::printf("%-38s %8.3f s %9.1f MB/s %11.0f lines/s", name, r.seconds, mb / r.seconds,
              static_cast<double>(lines) / r.seconds);
  if (with_records) {
    std::printf(" %11.0f records/s (%llu records)", static_cast<double>(r.records) / r.seconds,
                static_cast<unsigned long long>(r.records));
  }
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: " << argv[0] << " <corpus file> [repetitions]\n";
    return 2;
  }
  const int repetitions = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  auto data = plat::read_file(argv[1]);
  if (!data) {
    std::cerr << "cannot read " << argv[1] << ": " << data.error().chain() << "\n";
    return 1;
  }
  const std::string& text = *data;
  std::vector<std::string_view> lines;
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    lines.emplace_back(text.data() + pos, end - pos);
    pos = end + 1;
  }
  std::printf("corpus: %s, %.1f MB, %zu lines, best of %d passes, one thread\n\n", argv[1],
              static_cast<double>(text.size()) / (1024.0 * 1024.0), lines.size(), repetitions);

  // Ceiling 1: simdjson's DOM parser building its full tape of every line.
  simdjson::dom::parser dom_parser;
  const auto dom = best_of(repetitions, [&] {
    std::uint64_t ok = 0;
    for (auto line : lines) {
      simdjson::dom::element doc;
      if (dom_parser.parse(line.data(), line.size()).get(doc) == simdjson::SUCCESS) ++ok;
    }
    return ok;
  });

  // Ceiling 2: the on-demand parser indexing every line and visiting its top-level keys (values are
  // skipped), from the same kind of padded copy the readers use.
  simdjson::ondemand::parser od_parser;
  std::string padded;
  const auto ondemand = best_of(repetitions, [&] {
    std::uint64_t keys = 0;
    for (auto line : lines) {
      const std::size_t need = line.size() + simdjson::SIMDJSON_PADDING;
      if (padded.size() < need) padded.resize(need * 2);
      std::memcpy(padded.data(), line.data(), line.size());
      simdjson::ondemand::document doc;
      if (od_parser.iterate(padded.data(), line.size(), padded.size()).get(doc)) continue;
      simdjson::ondemand::object object;
      if (doc.get_object().get(object)) continue;
      for (auto field : object) {
        simdjson::ondemand::raw_json_string key;
        if (field.key().get(key) == simdjson::SUCCESS) ++keys;
      }
    }
    return keys;
  });

  // The transcript reader, one context for the whole corpus as the watcher keeps one per file.
  const auto reader = best_of(repetitions, [&] {
    tw::TranscriptContext context("bench-session", "/home/dev/projects/bench", "bench-user");
    std::uint64_t records = 0;
    for (auto line : lines) records += tw::parse_session_line(line, context).size();
    return records;
  });

  report("simdjson DOM parse (ceiling)", dom, text.size(), lines.size(), false);
  report("simdjson on-demand, top-level keys", ondemand, text.size(), lines.size(), false);
  report("parse_session_line", reader, text.size(), lines.size(), true);
  return 0;
}
