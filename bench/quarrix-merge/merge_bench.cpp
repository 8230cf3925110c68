// Merges segments of the reference corpus (title and body with positions, stored documents) into one
// and reports the merge's documents/s and MB/s of corpus text: without deletes, and with a share of
// the documents deleted. The clock runs from opening the merge to the closed new segment.
//
//   quarrix_merge_bench <corpus.jsonl> <index folder> [--segments N] [--delete-percent P]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "quarrix/src/directory/mmap_directory.hpp"
#include "quarrix/src/index/index.hpp"
#include "quarrix/src/index/meta_file.hpp"
#include "quarrix/src/indexer/segment_finisher.hpp"
#include "quarrix/src/indexer/segment_merger.hpp"
#include "quarrix/src/indexer/segment_writer.hpp"

namespace {

using namespace quarrix;

struct CorpusDoc {
  std::string title;
  std::string body;
};

void append_utf8(std::string& out, unsigned cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The JSON string starting at line[i] == '"'; answers the index after its closing quote.
std::size_t read_string(const std::string& line, std::size_t i, std::string& out) {
  out.clear();
  if (line.at(i) != '"') throw std::runtime_error("expected a string");
  ++i;
  const auto hex4 = [&](std::size_t at) { return static_cast<unsigned>(std::stoul(line.substr(at, 4), nullptr, 16)); };
  while (i < line.size()) {
    const char c = line[i++];
    if (c == '"') return i;
    if (c != '\\') {
      out += c;
      continue;
    }
    const char e = line.at(i++);
    switch (e) {
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'u': {
        unsigned cp = hex4(i);
        i += 4;
        if (cp >= 0xD800 && cp < 0xDC00 && i + 6 <= line.size() && line[i] == '\\' && line[i + 1] == 'u') {
          const unsigned lo = hex4(i + 2);
          if (lo >= 0xDC00 && lo < 0xE000) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            i += 6;
          }
        }
        append_utf8(out, cp);
        break;
      }
      default: out += e;
    }
  }
  throw std::runtime_error("unterminated string");
}

// One flat object a line: string members kept by name, numbers skipped.
std::vector<CorpusDoc> load_corpus(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot open " + path);
  std::vector<CorpusDoc> docs;
  std::string line;
  std::string key;
  std::string value;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    CorpusDoc doc;
    std::size_t i = 1;
    while (i < line.size()) {
      while (i < line.size() && (line[i] == ' ' || line[i] == ',')) ++i;
      if (i >= line.size() || line[i] == '}') break;
      i = read_string(line, i, key);
      while (line.at(i) == ' ' || line[i] == ':') ++i;
      if (line[i] == '"') {
        i = read_string(line, i, value);
        if (key == "title") doc.title = value;
        if (key == "body") doc.body = value;
      } else {
        while (i < line.size() && line[i] != ',' && line[i] != '}') ++i;
      }
    }
    docs.push_back(std::move(doc));
  }
  return docs;
}

template <typename T>
T check(Result<T> r, const char* what) {
  if (!r) throw std::runtime_error(std::string(what) + ": " + r.error().text());
  return std::move(*r);
}
template <typename T>
T check(plat::Result<T> r, const char* what) {
  if (!r) throw std::runtime_error(std::string(what) + ": " + r.error().message());
  return std::move(*r);
}
void check(const Status& s, const char* what) {
  if (!s) throw std::runtime_error(std::string(what) + ": " + s.error().text());
}

}  // namespace

int main(int argc, char** argv) try {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <corpus.jsonl> <index folder> [--segments N] [--delete-percent P]\n", argv[0]);
    return 2;
  }
  const std::string corpus_path = argv[1];
  const std::filesystem::path folder = argv[2];
  std::size_t num_segments = 8;
  unsigned delete_percent = 0;
  for (int i = 3; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--segments" && i + 1 < argc) {
      num_segments = std::strtoull(argv[++i], nullptr, 10);
    } else if (arg == "--delete-percent" && i + 1 < argc) {
      delete_percent = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
    } else {
      throw std::runtime_error("unknown argument " + arg);
    }
  }
  if (num_segments == 0) throw std::runtime_error("--segments must be at least 1");

  const std::vector<CorpusDoc> corpus = load_corpus(corpus_path);
  double bytes = 0;
  for (const CorpusDoc& d : corpus) bytes += static_cast<double>(d.title.size() + d.body.size());

  SchemaBuilder builder;
  TextOptions text;
  text.indexing = TextFieldIndexing{RecordOption::WithFreqsAndPositions, true, "default"};
  text.stored = true;
  check(builder.add_field(check(FieldEntry::new_text("title", text), "title")), "title field");
  check(builder.add_field(check(FieldEntry::new_text("body", text), "body")), "body field");
  const Schema schema = std::move(builder).build();

  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  auto mmap = MmapDirectory::open(folder);
  if (!mmap) throw std::runtime_error("cannot open the index folder");
  auto directory = check(ManagedDirectory::wrap(std::make_unique<MmapDirectory>(std::move(*mmap))), "directory");
  IndexSettings settings;
  check(save_new_index_meta(schema, settings, directory), "meta.json");
  IndexMeta meta;
  meta.schema = schema;
  meta.index_settings = settings;
  const Index index = Index::from_parts(std::move(directory), meta, SegmentMetaInventory());

  // The segments to merge: the corpus cut into equal runs of documents.
  std::vector<Segment> segments;
  const std::size_t per_segment = (corpus.size() + num_segments - 1) / num_segments;
  for (std::size_t first = 0; first < corpus.size(); first += per_segment) {
    const Segment segment = index.new_segment();
    auto writer = check(SegmentWriter::create_for_segment(2048ULL << 20, segment), "segment writer");
    const std::size_t end = std::min(corpus.size(), first + per_segment);
    for (std::size_t i = first; i < end; ++i) {
      const DocumentFields doc{{0, OwnedValue(corpus[i].title)}, {1, OwnedValue(corpus[i].body)}};
      check(writer->add_document(i, doc), "add_document");
    }
    check(finish_segment(*writer), "finish segment");
    segments.push_back(segment.with_max_doc(static_cast<std::uint32_t>(end - first)));
  }

  std::vector<std::optional<AliveSet>> alive;
  std::mt19937 rng(21);
  for (const Segment& s : segments) {
    if (delete_percent == 0) {
      alive.emplace_back();
      continue;
    }
    const std::uint32_t n = s.meta().max_doc();
    std::vector<std::uint64_t> words((n + 63) / 64);
    for (std::uint32_t d = 0; d < n; ++d)
      if (rng() % 100 >= delete_percent) words[d / 64] |= 1ULL << (d % 64);
    alive.emplace_back(AliveSet::from_words(n, words));
  }

  const auto start = std::chrono::steady_clock::now();
  auto merger = check(open_index_merger(std::make_shared<const Schema>(schema), segments, alive), "open merger");
  const Segment merged = index.new_segment();
  auto serializer = check(SegmentSerializer::open(merged), "serializer");
  const std::uint32_t docs = check(merge_segments(merger, std::move(serializer)), "merge");
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  std::uint64_t merged_bytes = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(merged.id().uuid_string(), 0) == 0) merged_bytes += entry.file_size();
  }
  std::printf("{\"engine\":\"quarrix\",\"mode\":\"merge\",\"segments\":%zu,\"delete_percent\":%u,\"docs_in\":%zu,"
              "\"docs_out\":%u,\"seconds\":%.4f,\"docs_per_s\":%.1f,\"mb_per_s\":%.3f,\"merged_bytes\":%llu}\n",
              segments.size(), delete_percent, corpus.size(), docs, seconds, corpus.size() / seconds, bytes / 1e6 / seconds,
              static_cast<unsigned long long>(merged_bytes));
  return 0;
} catch (const std::exception& e) {
  std::fprintf(stderr, "quarrix_merge_bench: %s\n", e.what());
  return 1;
}
