/*
 * Sends documents through a segment writer and finish_segment, then reads the resulting files back
 * with the index's own readers. The in-memory test builds the expected postings, frequencies and
 * fieldnorms in ordinary maps while it adds the documents, and compares them with what read_field
 * decodes. The on-disk test commits one segment, forks a child whose directory kills it halfway
 * through finishing a second one, and lets the parent reopen the folder. Parent and child meet
 * only in that folder, so the commit has to be saved before the fork.
 */
#include "quarrix/src/indexer/segment_finisher.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "platform/testing/temp_dir.hpp"
#include "quarrix/src/directory/composite_file.hpp"
#include "quarrix/src/directory/mmap_directory.hpp"
#include "quarrix/src/directory/ram_directory.hpp"
#include "quarrix/src/fieldnorm/fieldnorm_reader.hpp"
#include "quarrix/src/fieldnorm/fieldnorm_table.hpp"
#include "quarrix/src/index/meta_file.hpp"
#include "quarrix/src/postings/inverted_index_reader.hpp"
#include "quarrix/src/store/store_reader.hpp"
#include "quarrix/src/tokenizer/whitespace_tokenizer.hpp"

namespace quarrix {
namespace {

using Docs = std::map<std::string, std::map<DocId, std::uint32_t>>;  // term -> doc -> term frequency

// The saved meta keeps its default schema. The test passes test_schema() straight to
// SegmentWriter::create, so this index only supplies the directory and the new segment.
Index new_index() {
  auto dir = ManagedDirectory::wrap(std::make_unique<RamDirectory>());
  EXPECT_TRUE(dir);
  IndexMeta meta;
  EXPECT_TRUE(save_new_index_meta(meta.schema, meta.index_settings, *dir));
  return Index::from_parts(std::move(*dir), meta, SegmentMetaInventory());
}

// 0 text with positions and fieldnorms, 1 JSON indexed and fast, 2 text indexed but never given a value.
Schema test_schema() {
  // Field ids follow the order of the add_field calls, and the tests address fields by these
  // numbers; inserting a field in the middle would shift the ones after it.
  SchemaBuilder b;
  TextOptions text;
  text.indexing = TextFieldIndexing{RecordOption::WithFreqsAndPositions, true, "ws"};
  text.stored = true;
  EXPECT_TRUE(b.add_field(*FieldEntry::new_text("body", text)));
  JsonObjectOptions json;
  json.indexing = TextFieldIndexing{RecordOption::WithFreqs, true, "ws"};
  json.fast = FastFieldTextOptions::is_enabled(true);
  EXPECT_TRUE(b.add_field(*FieldEntry::new_json("attrs", json)));
  EXPECT_TRUE(b.add_field(*FieldEntry::new_text("unused", text)));
  return std::move(b).build();
}

// Walks the whole dictionary of one field and joins the posting blocks of each term into one
// vector. Documents keep their stored order and duplicates are not merged, so comparing with an
// expected vector checks both. The field needs a section in all three files, as the results are
// dereferenced directly. Frequencies are collected when `freqs` is not null.
std::map<std::string, std::vector<DocId>> read_field(const Segment& segment, std::uint32_t field, RecordOption option,
                                                     std::map<std::string, std::vector<std::uint32_t>>* freqs) {
  auto terms = CompositeFile::open(*segment.open_read(SegmentComponent::Terms));
  auto postings = CompositeFile::open(*segment.open_read(SegmentComponent::Postings));
  auto positions = CompositeFile::open(*segment.open_read(SegmentComponent::Positions));
  EXPECT_TRUE(terms && postings && positions);
  auto reader = InvertedIndexReader::open(**terms->open_read(field), **postings->open_read(field),
                                          **positions->open_read(field), option);
  EXPECT_TRUE(reader);
  std::map<std::string, std::vector<DocId>> out;
  auto stream = (*reader)->terms().range(KeyBound::unbounded(), KeyBound::unbounded());
  while (*stream.advance()) {
    const std::string term(stream.key().begin(), stream.key().end());
    auto info = (*reader)->terms().term_info_from_ord(stream.term_ord());
    auto block = (*reader)->read_block_postings(*info, option);
    EXPECT_TRUE(block);
    // An empty block marks the end of a term's postings; advance() moves on to the next block
    // until that point.
    while (!block->docs().empty()) {
      out[term].insert(out[term].end(), block->docs().begin(), block->docs().end());
      // Frequencies run parallel to the document ids of the same block, so entry i of both vectors
      // belongs to the same document.
      if (freqs) (*freqs)[term].insert((*freqs)[term].end(), block->freqs().begin(), block->freqs().end());
      EXPECT_TRUE(block->advance());
    }
  }
  return out;
}

TEST(FinishSegment, FilesReadBackThroughTheReaders) {
  Index index = new_index();
  Segment segment = index.new_segment();
  TokenizerManager tokenizers;
  // The schema names the tokenizer "ws", so it is registered before the writer is created from
  // that schema.
  tokenizers.register_tokenizer("ws", TextAnalyzer(std::make_unique<WhitespaceTokenizer>()));
  auto store = std::make_unique<StoreWriter>(std::move(*segment.open_write(SegmentComponent::Store)), Compressor::Lz4,
                                             1024, true);
  auto writer = SegmentWriter::create(test_schema(), tokenizers, std::move(store));
  ASSERT_TRUE(writer);

  // A fixed seed gives the same documents in each run, so a failure can be repeated.
  std::mt19937 rng(21);
  std::map<std::string, std::vector<DocId>> body_docs;
  std::map<std::string, std::vector<std::uint32_t>> body_freqs;
  std::map<std::string, std::vector<DocId>> json_docs;
  std::vector<std::uint8_t> norms;
  const std::string nul(1, '\0');
  const DocId num_docs = 700;
  for (DocId doc = 0; doc < num_docs; ++doc) {
    std::map<std::string, std::uint32_t> tf;
    std::string text;
    // Between 0 and 7 words. A document with none adds no body postings but still needs its
    // fieldnorm.
    const int words = static_cast<int>(rng() % 8);
    for (int i = 0; i < words; ++i) {
      // About half of the words are "common", which reaches roughly 525 of the 700 documents,
      // while each of the 50 "w" words occurs about 24 times. Long and short posting lists are
      // both covered.
      const std::string w = rng() % 2 ? "common" : "w" + std::to_string(rng() % 50);
      text += (i ? " " : "") + w;
      ++tf[w];
    }
    // Each distinct word adds the document once, with its count: "common w3 common" gives "common"
    // one document entry with frequency 2.
    for (const auto& [w, n] : tf) {
      body_docs[w].push_back(doc);
      body_freqs[w].push_back(n);
    }
    // The expected value is the encoded id rather than the length, because the reader is asked for
    // ids below.
    norms.push_back(fieldnorm_id_of_length(static_cast<std::uint32_t>(words)));
    // Paths first seen in the order "zz", "a\x01b", "a": the dictionary orders them by their bytes.
    const std::string path = doc % 3 == 0 ? "zz" : doc % 3 == 1 ? "a.b" : "a";
    OwnedValue leaf(std::string("v") + std::to_string(doc % 4));
    // The path "a.b" stands for a real nested object, {"a": {"b": leaf}}, not for a key that
    // contains a dot.
    OwnedValue attrs = path == "a.b" ? OwnedValue(OwnedObject{{"a", OwnedValue(OwnedObject{{"b", leaf}})}})
                                     : OwnedValue(OwnedObject{{path, leaf}});
    // The literal is split in two because a hex escape takes in all hex digits that follow, and
    // "b" is one of them.
    const std::string dict_path = path == "a.b" ? std::string("a\x01" "b") : path;
    // A JSON key is the path, a zero byte, the type code "s" for text and then the token. Document
    // 4 has path "a.b" and leaf "v0", so its key is "a\x01b", zero, "sv0".
    json_docs[dict_path + nul + "sv" + std::to_string(doc % 4)].push_back(doc);
    ASSERT_TRUE((*writer)->add_document(doc, {{0, OwnedValue(text)}, {1, attrs}}));
  }
  ASSERT_TRUE(finish_segment(**writer, segment));

  EXPECT_EQ(read_field(segment, 0, RecordOption::WithFreqsAndPositions, nullptr), body_docs);
  std::map<std::string, std::vector<std::uint32_t>> freqs;
  // This second pass is for the frequencies; the returned document ids were compared just above.
  read_field(segment, 0, RecordOption::WithFreqsAndPositions, &freqs);
  EXPECT_EQ(freqs, body_freqs);
  EXPECT_EQ(read_field(segment, 1, RecordOption::WithFreqs, nullptr), json_docs);

  // Fieldnorms: a section for each field with fieldnorms, even one that got no terms.
  auto fieldnorms = CompositeFile::open(*segment.open_read(SegmentComponent::FieldNorms));
  ASSERT_TRUE(fieldnorms);
  // The two sections belong to fields 0 and 2; the JSON field has none.
  EXPECT_EQ(fieldnorms->num_sections(), 2u);
  const FieldNormReader body_norms(*(**fieldnorms->open_read(0)).read_bytes());
  for (DocId doc = 0; doc < num_docs; ++doc) ASSERT_EQ(body_norms.fieldnorm_id(doc), norms[doc]);
  // One byte for each document, although no document gave this field a value.
  EXPECT_EQ((**fieldnorms->open_read(2)).len(), num_docs);
  auto terms = CompositeFile::open(*segment.open_read(SegmentComponent::Terms));
  EXPECT_FALSE(*terms->open_read(2));  // no terms, no dictionary section

  auto fast = segment.open_read(SegmentComponent::FastFields);
  ASSERT_TRUE(fast);
  EXPECT_GT(fast->len(), 0u);
  auto stored = StoreReader::open(*segment.open_read(SegmentComponent::Store), 1);
  ASSERT_TRUE(stored);
  // Reading the last document shows that the store reaches to the end of the segment.
  EXPECT_TRUE(stored->get_document_bytes(num_docs - 1));
}

// An on-disk directory whose process dies (SIGKILL) when a file with the given extension is completed.
class DyingDirectory final : public Directory {
 public:
  DyingDirectory(MmapDirectory inner, std::string extension) : inner_(std::move(inner)), extension_(std::move(extension)) {}
  std::unique_ptr<Directory> box_clone() const override {
    // A clone keeps the extension, so files written through a copy of the directory trigger the
    // kill as well.
    return std::make_unique<DyingDirectory>(inner_, extension_);
  }
  std::string debug_text() const override { return "DyingDirectory"; }
  tl::expected<SharedFileHandle, OpenReadError> get_file_handle(const std::filesystem::path& p) const override {
    return inner_.get_file_handle(p);
  }
  tl::expected<void, DeleteFileError> delete_file(const std::filesystem::path& p) const override {
    return inner_.delete_file(p);
  }
  tl::expected<bool, OpenReadError> exists(const std::filesystem::path& p) const override { return inner_.exists(p); }
  tl::expected<WriteHandle, OpenWriteError> open_write(const std::filesystem::path& p) const override {
    auto handle = inner_.open_write(p);
    // Failed opens and files with another extension pass through unchanged; a matching file gets
    // its writer wrapped.
    if (!handle || p.extension() != extension_) return handle;
    auto writer = handle->into_inner();
    if (!writer) throw std::logic_error("cannot unwrap the writer");
    return WriteHandle(std::make_unique<Dying>(std::move(*writer)));
  }
  tl::expected<std::vector<std::uint8_t>, OpenReadError> atomic_read(const std::filesystem::path& p) const override {
    return inner_.atomic_read(p);
  }
  IoStatus atomic_write(const std::filesystem::path& p, ByteSpan data) const override {
    return inner_.atomic_write(p, data);
  }
  IoStatus sync_directory() const override { return inner_.sync_directory(); }
  Result<WatchRegistration> watch(WatchCallbackFn callback) const override { return inner_.watch(std::move(callback)); }

 private:
  class Dying final : public TerminableWriter {
   public:
    explicit Dying(std::unique_ptr<TerminableWriter> inner) : inner_(std::move(inner)) {}
    IoResult<std::size_t> write(ByteSpan data) override { return inner_->write(data); }
    IoStatus flush() override { return inner_->flush(); }
    // The data is flushed before the signal, so the file keeps its content but is never
    // terminated. SIGKILL cannot be caught, so no destructor or later step of the process gets to
    // run.
    IoStatus terminate() override {
      (void)inner_->flush();
      ::raise(SIGKILL);
      return inner_->terminate();
    }

   private:
    std::unique_ptr<TerminableWriter> inner_;
  };
  MmapDirectory inner_;
  // Compared with path::extension(), so it includes the leading dot, as in ".pos".
  std::string extension_;
};

// Unlike new_index, this reads the schema and the segment list from the meta.json already in the
// directory, so it shows what a newly started process would find.
Index open_index(std::unique_ptr<Directory> directory) {
  auto managed = ManagedDirectory::wrap(std::move(directory));
  EXPECT_TRUE(managed);
  SegmentMetaInventory inventory;
  auto meta = load_index_meta(*managed, inventory);
  EXPECT_TRUE(meta);
  return Index::from_parts(std::move(*managed), *meta, inventory);
}

std::unique_ptr<Directory> on_disk(const std::filesystem::path& folder) {
  auto dir = MmapDirectory::open(folder);
  EXPECT_TRUE(dir);
  return std::make_unique<MmapDirectory>(std::move(*dir));
}

// Writes a segment of `num_docs` documents through `index` and answers its meta (not committed).
SegmentMeta write_segment(const Index& index, DocId num_docs) {
  const Segment segment = index.new_segment();
  auto writer = SegmentWriter::create_for_segment(1 << 20, segment);
  EXPECT_TRUE(writer);
  for (DocId doc = 0; doc < num_docs; ++doc) {
    EXPECT_TRUE((*writer)->add_document(doc, {{0, OwnedValue("word" + std::to_string(doc % 7) + " common")}}));
  }
  EXPECT_TRUE(finish_segment(**writer));
  // The document count is set on the segment here, so that the answered meta carries it.
  return segment.with_max_doc(num_docs).meta();
}

// A process killed while it finishes a segment leaves the last commit as it was: meta.json lists only
// the committed segment and the index opens and reads as before.
TEST(FinishSegment, KilledMidwayLeavesTheCommitAlone) {
  plat::testing::TempDir folder;
  SchemaBuilder b;
  TextOptions text;
  text.indexing = TextFieldIndexing{RecordOption::WithFreqsAndPositions, true, "default"};
  text.stored = true;
  ASSERT_TRUE(b.add_field(*FieldEntry::new_text("body", text)));
  const Schema schema = std::move(b).build();
  {
    auto managed = ManagedDirectory::wrap(on_disk(folder.path()));
    ASSERT_TRUE(managed);
    ASSERT_TRUE(save_new_index_meta(schema, IndexSettings{}, *managed));
  }
  Index index = open_index(on_disk(folder.path()));
  const SegmentMeta committed = write_segment(index, 30);
  // Saving the meta is what commits the segment; write_segment alone leaves files that meta.json
  // does not list.
  ASSERT_TRUE(save_index_meta(IndexMeta{index.settings(), {committed}, schema, 30, std::nullopt}, index.directory()));

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Dies as the positions file is completed: fieldnorms, dictionaries and postings are written, the
    // fast fields and the store are not.
    auto mmap = MmapDirectory::open(folder.path());
    const Index dying = open_index(std::make_unique<DyingDirectory>(std::move(*mmap), ".pos"));
    const SegmentMeta meta = write_segment(dying, 50);
    (void)save_index_meta(IndexMeta{dying.settings(), {committed, meta}, schema, 80, std::nullopt}, dying.directory());
    ::_exit(3);  // not reached when the kill happened
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child that finished normally would exit with code 3 and fail here, which means the kill
  // point was not reached.
  ASSERT_TRUE(WIFSIGNALED(status)) << "the child was not killed while finishing";
  EXPECT_EQ(WTERMSIG(status), SIGKILL);

  // Opened from disk again, so the checks do not lean on state held by the `index` object from
  // before the fork.
  const Index reopened = open_index(on_disk(folder.path()));
  auto segments = reopened.searchable_segments();
  ASSERT_TRUE(segments);
  ASSERT_EQ(segments->size(), 1u);
  EXPECT_EQ((*segments)[0].id(), committed.id());
  EXPECT_EQ((*segments)[0].meta().max_doc(), 30u);
  auto store = StoreReader::open(*(*segments)[0].open_read(SegmentComponent::Store), 1);
  ASSERT_TRUE(store);
  EXPECT_TRUE(store->get_document_bytes(29));
  // The killed segment left files behind, none of them complete enough to be taken for a segment.
  std::size_t position_files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder.path())) position_files += entry.path().extension() == ".pos";
  // One positions file is from the committed segment and one from the killed one. The second shows
  // that the child got as far as the positions and that reopening the index did not remove the
  // leftover.
  EXPECT_EQ(position_files, 2u);
}

}  // namespace
}  // namespace quarrix
