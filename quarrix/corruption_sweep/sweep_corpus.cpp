/*
 * Builds a fixed index on disk, turns it into a map from file name to bytes, and opens such a map
 * again as an index held in memory. The schema adds its fields in an order whose positions serve
 * as field numbers when documents are made, so the two must change together. A build writes two
 * batches, deletes from the second one, and closes the index before it reads the files back. Setup
 * failures throw, while opening or reading a possibly damaged copy hands failures back as results.
 */
#include "quarrix/corruption_sweep/sweep_corpus.hpp"

#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>

#include "quarrix/corruption_sweep/sweep_queries.hpp"
#include "quarrix/src/directory/mmap_directory.hpp"
#include "quarrix/src/directory/ram_directory.hpp"
#include "quarrix/src/index/meta_file.hpp"
#include "quarrix/src/indexer/index_writer.hpp"
#include "quarrix/src/schema/owned_value.hpp"
#include "quarrix/src/schema/value_codec.hpp"

namespace quarrix::sweep {
namespace {

namespace fs = std::filesystem;

void check(bool ok, const std::string& what) {
  if (!ok) throw std::runtime_error("sweep index: " + what);
}

Schema sweep_schema() {
  SchemaBuilder b;
  // The entry is tested before it is dereferenced, so a refused entry and a refused field end in
  // the same exception.
  const auto add = [&](plat::Result<FieldEntry> entry) { check(entry && b.add_field(std::move(*entry)).has_value(), "field"); };
  TextOptions body;
  body.indexing = TextFieldIndexing{RecordOption::WithFreqsAndPositions, true, "default"};
  body.stored = true;
  // Added first, so this is field 0. The numbers follow the calls up to 11 for the JSON object,
  // and the deletes rely on `n` being 3.
  add(FieldEntry::new_text("body", body));
  TextOptions title;
  title.indexing = TextFieldIndexing{RecordOption::WithFreqs, true, "default"};
  title.stored = true;
  title.fast = FastFieldTextOptions::is_enabled(true);
  add(FieldEntry::new_text("title", title));
  TextOptions tag;
  tag.indexing = TextFieldIndexing{RecordOption::Basic, false, "raw"};
  tag.stored = true;
  tag.fast = FastFieldTextOptions::is_enabled(true);
  add(FieldEntry::new_text("tag", tag));
  NumericOptions number;
  number.indexed = true;
  number.fast = true;
  number.stored = true;
  number.fieldnorms = true;
  add(FieldEntry::new_u64("n", number));
  add(FieldEntry::new_i64("i", number));
  add(FieldEntry::new_f64("f", number));
  add(FieldEntry::new_bool("flag", number));
  DateOptions date;
  date.indexed = true;
  date.fast = true;
  date.stored = true;
  add(FieldEntry::new_date("at", date));
  IpAddrOptions ip;
  ip.indexed = true;
  ip.fast = true;
  ip.stored = true;
  add(FieldEntry::new_ip_addr("ip", ip));
  BytesOptions bytes;
  bytes.indexed = true;
  bytes.fast = true;
  bytes.stored = true;
  add(FieldEntry::new_bytes("raw", bytes));
  FacetOptions facet;
  facet.stored = true;
  add(FieldEntry::new_facet("cat", facet));
  JsonObjectOptions json;
  json.indexing = TextFieldIndexing{RecordOption::WithFreqsAndPositions, true, "default"};
  json.fast = FastFieldTextOptions::is_enabled(true);
  json.stored = true;
  add(FieldEntry::new_json("attrs", json));
  return std::move(b).build();
}

// Documents pick from this table with values modulo 10, so it must keep at least ten words.
const char* const kWords[] = {"big", "wolf", "alpha", "beta", "grey", "heron", "blue", "whale", "quick", "fox"};

// Only the end of the body draws from `rng`; the other values follow from `k`. Calls must keep
// their order for the same seed to give the same corpus.
DocumentFields sweep_document(std::uint64_t k, std::mt19937& rng) {
  DocumentFields doc;
  std::string body;
  // Every document holds "big" and most "wolf": their postings fill several full blocks.
  body = k % 5 == 0 ? "wolf big" : "big wolf";
  // The bound is drawn anew before each word: at least three words are added, at most twelve, and
  // long bodies are rare.
  for (int w = 0; w < 3 + static_cast<int>(rng() % 10); ++w) body += std::string(" ") + kWords[rng() % 10];
  doc.emplace_back(0, OwnedValue(body));
  // The last two decimal digits of `k` choose the words: 321 gives "wolf alpha".
  doc.emplace_back(1, OwnedValue(std::string(kWords[k % 10]) + " " + kWords[(k / 10) % 10]));
  doc.emplace_back(2, OwnedValue(std::string(k % 3 == 0 ? "x" : "y")));
  doc.emplace_back(3, OwnedValue(k));
  // Runs from -300 to 399, so range queries meet values on both sides of zero.
  doc.emplace_back(4, OwnedValue(static_cast<std::int64_t>(k) - 300));
  doc.emplace_back(5, OwnedValue(static_cast<double>(k) / 7.0));
  doc.emplace_back(6, OwnedValue(k % 2 == 0));
  // One document per hour, from 12:26:40 UTC on 13 September 2020. The date query starts at the
  // next midnight, so it matches from k = 12 on. The nanoseconds stay well within 64 signed bits.
  doc.emplace_back(7, OwnedValue(DateTime::from_timestamp_nanos(static_cast<std::int64_t>(1'600'000'000 + k * 3600) *
                                                                1'000'000'000)));
  IpAddr ip;
  ip.octets[10] = 0xff;
  ip.octets[11] = 0xff;
  // The cast keeps the low eight bits, so addresses repeat every 256 documents: both 44 and 300
  // end in 44.
  ip.octets[15] = static_cast<std::uint8_t>(k);
  doc.emplace_back(8, OwnedValue(ip));
  // Low byte first, then the next one: 300 gives 44, 1, 7. Two bytes keep the values distinct for
  // all 700 documents.
  doc.emplace_back(9, OwnedValue(Bytes{{static_cast<std::uint8_t>(k), static_cast<std::uint8_t>(k >> 8), 7}}));
  doc.emplace_back(10, OwnedValue(*Facet::from_text(k % 2 == 0 ? "/animals/wolf" : "/animals/heron")));
  OwnedObject attrs;
  attrs.emplace_back("color", OwnedValue(std::string(k % 4 == 0 ? "red" : "green")));
  attrs.emplace_back("size", OwnedValue(k % 13));
  doc.emplace_back(11, OwnedValue(std::move(attrs)));
  return doc;
}

}  // namespace

IndexFiles build_sweep_index(const std::string& folder) {
  // Whatever the folder held is lost, so stale files cannot slip into the returned map.
  fs::remove_all(folder);
  fs::create_directories(folder);
  {
    // This scope ends the life of the writer, the index and the directory before the files are
    // read and the folder is removed.
    auto mmap = MmapDirectory::open(folder);
    check(mmap.has_value(), "directory");
    auto managed = ManagedDirectory::wrap(std::make_unique<MmapDirectory>(std::move(*mmap)));
    check(managed.has_value(), "managed directory");
    const Schema schema = sweep_schema();
    // Small store blocks: the segment without deletes has enough of them for a merge to copy them as
    // they are.
    IndexSettings settings;
    settings.docstore_blocksize = 4096;
    check(save_new_index_meta(schema, settings, *managed).has_value(), "meta");
    SegmentMetaInventory inventory;
    auto meta = load_index_meta(*managed, inventory);
    check(meta.has_value(), "load meta");
    Index index = Index::from_parts(std::move(*managed), *meta, inventory);
    auto writer = IndexWriter::create(index);
    check(writer.has_value(), "writer");
    std::mt19937 rng(45);
    for (std::uint64_t k = 0; k < 700; ++k) {
      (*writer)->add_document(sweep_document(k, rng));
      // Documents 0 to 399 go into the first commit, which later deletes do not touch. That leaves
      // a segment without deletes for the raw copy of its store.
      if (k == 399) check((*writer)->commit().has_value(), "first commit");
    }
    // Runs after the last add and before the second commit, so the deletes find their documents
    // and are committed with them.
    delete_sweep_documents(**writer);
    check((*writer)->commit().has_value(), "second commit");
    check(IndexWriter::finish(std::move(*writer)).has_value(), "finish");
  }
  IndexFiles files;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    // Lock files stay out of the map, so no case is spent on damaging them.
    if (name.ends_with(".lock")) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    files[name] = std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
  }
  fs::remove_all(folder);
  return files;
}

Result<Index> open_sweep_index(const IndexFiles& files) {
  auto ram = std::make_unique<RamDirectory>();
  for (const auto& [name, bytes] : files) {
    // The directory is filled before the meta is loaded, since loading reads from it.
    if (auto written = ram->atomic_write(name, bytes); !written) return fail(QuarrixError(written.error()));
  }
  auto managed = ManagedDirectory::wrap(std::move(ram));
  if (!managed) return fail(std::move(managed.error()));
  SegmentMetaInventory inventory;
  auto meta = load_index_meta(*managed, inventory);
  if (!meta) return fail(std::move(meta.error()));
  return Index::from_parts(std::move(*managed), *meta, inventory);
}

// Deleted documents are read too, as the loop looks only at `max_doc`; this reaches stored bytes
// that a search would pass over.
Status read_every_document(const Searcher& searcher) {
  for (std::uint32_t ord = 0; ord < searcher.segment_readers().size(); ++ord) {
    const StoreReader& store = searcher.store_reader(ord);
    for (DocId doc = 0; doc < searcher.segment_reader(ord).max_doc(); ++doc) {
      auto bytes = store.get_document_bytes(doc);
      if (!bytes) return fail(std::move(bytes.error()));
      auto fields = decode_document(bytes->as_slice(), static_cast<std::uint8_t>(store.doc_store_version()));
      if (!fields) return fail(QuarrixError(std::move(fields.error())));
    }
  }
  return {};
}

}  // namespace quarrix::sweep
