// Writes the seed corpus of every fuzz target into <dir>/<target>/: pieces of the corruption sweep's
// index (a term's postings and positions, term dictionaries, the store, columnar files, meta.json,
// delete files, stored documents), the sweep's query texts, and for the query path every file of the
// index plus the damages that once looped a phrase search and aborted on a positions range.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "quarrix/corruption_sweep/sweep_corpus.hpp"
#include "quarrix/src/directory/composite_file.hpp"
#include "quarrix/src/index/index_reader.hpp"
#include "quarrix/src/postings/inverted_index_reader.hpp"

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

namespace {

fs::path g_out;

void put(const std::string& target, const std::string& name, const Bytes& bytes) {
  fs::create_directories(g_out / target);
  std::ofstream(g_out / target / name, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                               static_cast<std::streamsize>(bytes.size()));
}

Bytes prefixed(std::initializer_list<std::uint8_t> head, const Bytes& body) {
  Bytes out(head);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Bytes to_bytes(const quarrix::OwnedBytes& b) { return Bytes(b.as_slice().begin(), b.as_slice().end()); }

void le32(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus dir>\n", argv[0]);
    return 2;
  }
  g_out = argv[1];
  const auto files = quarrix::sweep::build_sweep_index((g_out / ".sweep-index").string());

  // The query path: each file as it is, then the known reproducers.
  std::uint8_t ord = 0;
  for (const auto& [name, bytes] : files) {
    put("query_path", "file-" + std::to_string(ord) + "-" + name, prefixed({ord}, bytes));
    if (name.ends_with(".idx")) {
      // The skip entry of a term whose first block ends on document 127 ("7f 00 00 00" then the width
      // byte with the minus-one flag): claiming a later last document once made a phrase search loop.
      for (std::size_t at = 0; at + 5 <= bytes.size(); ++at) {
        if (bytes[at] == 0x7f && bytes[at + 1] == 0 && bytes[at + 2] == 0 && bytes[at + 3] == 0 &&
            (bytes[at + 4] & 0x40) != 0) {
          Bytes damaged = bytes;
          damaged[at + 1] ^= 0x01;
          put("query_path", "skip-entry-" + std::to_string(at) + "-" + name, prefixed({ord}, damaged));
        }
      }
    }
    if (name.ends_with(".term")) {
      // Single flipped high bits spread over the term file: term-info ranges among them, one of which
      // once reached the positions file unchecked.
      for (std::size_t k = 1; k <= 16; ++k) {
        Bytes damaged = bytes;
        damaged[bytes.size() * k / 17] ^= 0x80;
        put("query_path", "term-flip-" + std::to_string(k) + "-" + name, prefixed({ord}, damaged));
      }
    }
    if (name == "meta.json") put("index_meta", "meta.json", bytes);
    if (name.ends_with(".del")) put("alive_set", name, bytes);
    if (name.ends_with(".idx")) put("composite_file", name, bytes);
    ++ord;
  }

  auto index = quarrix::sweep::open_sweep_index(files);
  if (!index) return 1;
  auto reader = quarrix::IndexReaderBuilder{*index, quarrix::ReloadMode::Manual}.try_build();
  if (!reader) return 1;
  const quarrix::Searcher searcher = reader->searcher();
  for (std::uint32_t s = 0; s < searcher.segment_readers().size(); ++s) {
    const auto& segment = searcher.segment_reader(s);
    const std::string tag = std::to_string(s);
    if (auto store = segment.store_file().read_bytes()) put("store", "store-" + tag, to_bytes(*store));
    const quarrix::Segment seg = index->searchable_segments().value().at(s);
    if (auto fast = seg.open_read(quarrix::SegmentComponent::FastFields)) {
      if (auto bytes = fast->read_bytes()) put("columnar", "fast-" + tag, to_bytes(*bytes));
    }
    if (auto terms = seg.open_read(quarrix::SegmentComponent::Terms)) {
      if (auto composite = quarrix::CompositeFile::open(*terms)) {
        for (std::uint32_t field = 0; field < 12; ++field) {
          auto section = composite->open_read(field);
          if (!section || !*section) continue;
          if (auto bytes = (*section)->read_bytes()) {
            put("term_dictionary", tag + "-" + std::to_string(field), prefixed({0}, to_bytes(*bytes)));
          }
        }
      }
    }
    for (quarrix::DocId doc = 0; doc < 4; ++doc) {
      if (auto bytes = searcher.store_reader(s).get_document_bytes(doc)) {
        put("stored_document", tag + "-" + std::to_string(doc), prefixed({1}, to_bytes(*bytes)));
      }
    }
    for (std::uint32_t field : {0U, 1U, 3U, 11U}) {
      auto inverted = segment.inverted_index(quarrix::Field(field));
      if (!inverted) continue;
      auto stream = (*inverted)->terms().range(quarrix::KeyBound::unbounded(), quarrix::KeyBound::unbounded());
      for (int t = 0; t < 6; ++t) {
        auto more = stream.advance();
        if (!more || !*more) break;
        auto info = (*inverted)->terms().term_info_from_ord(stream.term_ord());
        if (!info) continue;
        const std::string name = tag + "-" + std::to_string(field) + "-" + std::to_string(t);
        if (auto postings = (*inverted)->postings_file().read_bytes_slice(info->postings_range.start,
                                                                          info->postings_range.end)) {
          Bytes head;
          le32(head, info->doc_freq);
          head.push_back(static_cast<std::uint8_t>((*inverted)->record_option()));
          head.push_back(static_cast<std::uint8_t>((*inverted)->record_option()));
          le32(head, segment.max_doc() - 1);
          put("block_postings", name, prefixed({}, [&] {
                Bytes b = head;
                const Bytes body = to_bytes(*postings);
                b.insert(b.end(), body.begin(), body.end());
                return b;
              }()));
        }
        if (info->positions_range.len() > 0) {
          if (auto positions = (*inverted)->read_positions_bytes(*info)) {
            put("positions", name, prefixed({0, 0, 0, 0, 20}, to_bytes(*positions)));
          }
        }
      }
    }
  }
  const char* const texts[] = {"body:\"big wolf\"~3 freqs:alpha", "title:alpha AND NOT (body:wolf OR n:[1 TO 5])",
                               "attrs.color:IN [red green]", "body:/w[a-z]+f/", "\"big wo\"*", "at:>2020-01-01T00:00:00Z"};
  int t = 0;
  for (const char* text : texts) put("query_text", "q" + std::to_string(t++), Bytes(text, text + std::strlen(text)));
  std::error_code ignored;
  fs::remove_all(g_out / ".sweep-index", ignored);
  return 0;
}
