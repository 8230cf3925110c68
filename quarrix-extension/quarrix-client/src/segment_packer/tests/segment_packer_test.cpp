// Bundles of one segment, of a folder and of an open index, each checked by the independent checker
// and opened again through the read-only bundle directory.

#include "quarrix-extension/quarrix-client/src/segment_packer/segment_packer.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/testing/temp_dir.hpp"
#include "quarrix-extension/quarrix-client/src/byte_source/bundle_directory.hpp"
#include "quarrix-extension/quarrix-client/src/byte_source/local_file_source.hpp"
#include "quarrix-extension/quarrix-client/src/segment_packer/tests/bundle_checker.hpp"
#include "quarrix-extension/quarrix-client/tests/test_index_writer.hpp"
#include "quarrix/src/directory/ram_directory.hpp"
#include "quarrix/src/index/index_reader.hpp"
#include "quarrix/src/index/meta_file.hpp"
#include "quarrix/src/index/segment_reader.hpp"
#include "quarrix/src/indexer/index_writer.hpp"
#include "quarrix/src/schema/term.hpp"
#include "quarrix/src/store/store_reader.hpp"

namespace quarrix::client {
namespace {

using testing::check_bundle;

std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The stream closes on return, so the text is on disk before the next call reads the file.
void write_file(const std::filesystem::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// Opens a bundle as a read-only index: the footer gives the file table, BundleDirectory serves the
// files, the managed layer wraps it, and meta.json is loaded through that. `meta_out`, when given,
// receives the parsed meta, so tests can check fields such as the opstamp.
Index open_bundle(const std::filesystem::path& path, IndexMeta* meta_out = nullptr) {
  auto source = LocalFileSource::open(path);
  EXPECT_TRUE(source);
  auto opened = read_bundle_footer(*source);
  EXPECT_TRUE(opened) << opened.error().text();
  auto managed = ManagedDirectory::wrap(std::make_unique<BundleDirectory>(std::move(*opened)));
  EXPECT_TRUE(managed) << managed.error().text();
  // The same inventory goes to the meta load and to `from_parts`, so the index is built with the
  // inventory its segment metas were loaded into.
  SegmentMetaInventory inventory;
  auto meta = load_index_meta(*managed, inventory);
  EXPECT_TRUE(meta) << meta.error().text();
  if (meta_out != nullptr) *meta_out = *meta;
  // The directory is moved only here, because loading the meta above still reads through it.
  return Index::from_parts(std::move(*managed), *meta, inventory);
}

// Every stored document of every committed segment, alive ones only.
std::vector<std::string> stored_documents(const Index& index) {
  auto reader = index.reader();
  EXPECT_TRUE(reader) << reader.error().text();
  std::vector<std::string> docs;
  for (const auto& segment : reader->searcher().segment_readers()) {
    auto store = StoreReader::open(segment->store_file(), 4);
    EXPECT_TRUE(store);
    for (DocId doc = 0; doc < segment->max_doc(); ++doc) {
      // Doc ids run up to `max_doc`, which counts deleted documents too, so those are skipped one
      // by one.
      if (segment->is_deleted(doc)) continue;
      docs.emplace_back(store->get_document_bytes(doc)->as_string_view());
    }
  }
  // Sorting makes two indexes comparable whatever order their segments are visited in.
  std::sort(docs.begin(), docs.end());
  return docs;
}

// The two-segment test index with "doc3" and "doc7" deleted from the first segment.
class PackedIndex : public ::testing::Test {
 protected:
  // Builds the index on disk, then reopens it with a writer for the deletes. The no-merge policy
  // keeps the two segments apart, since the tests count on finding both.
  void SetUp() override {
    testing::write_test_index(folder());
    auto index = open_index_folder(folder());
    ASSERT_TRUE(index) << index.error().text();
    auto writer = IndexWriter::create(*index);
    ASSERT_TRUE(writer) << writer.error().text();
    (*writer)->set_merge_policy(std::make_shared<NoMergePolicy>());
    (*writer)->delete_term(Term::from_field_text(Field(0), "doc3"));
    (*writer)->delete_term(Term::from_field_text(Field(0), "doc7"));
    // The commit writes the deletes into the folder's meta.json. The terms match in both segments,
    // so each loses two documents. The writer is finished before a test opens the folder again.
    ASSERT_TRUE((*writer)->commit());
    ASSERT_TRUE(IndexWriter::finish(std::move(*writer)));
  }

  std::filesystem::path folder() const { return dir_.path() / "index"; }
  // Outputs lie beside the index folder, not in it, so they never mix with the index's own files.
  std::filesystem::path out(const std::string& name) const { return dir_.path() / name; }

 private:
  plat::testing::TempDir dir_;
  // The initialiser makes the folder before SetUp writes into it. Members are initialised in
  // declaration order, so `dir_` must stay above this one.
  bool made_ = std::filesystem::create_directory(dir_.path() / "index");
};

TEST_F(PackedIndex, SegmentBundleHoldsTheSegmentFilesAndItsOwnMeta) {
  auto metas = list_segment_metas(folder());
  ASSERT_TRUE(metas) << metas.error().text();
  ASSERT_EQ(metas->size(), 2u);
  // Takes whichever segment carries deletes, so the test does not depend on the order in
  // meta.json.
  const SegmentMeta& with_deletes = (*metas)[0].deletes() ? (*metas)[0] : (*metas)[1];
  ASSERT_EQ(with_deletes.num_deleted_docs(), 2u);

  // Segments are named by their 32-digit lower-case id only.
  EXPECT_EQ(find_segment_by_simple_id(*metas, with_deletes.id().uuid_string())->id(), with_deletes.id());
  std::string upper = with_deletes.id().uuid_string();
  // The cast to unsigned char is needed because `toupper` is undefined for negative values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The hyphenated form, the upper-case form and the empty string must each find nothing, as the
  // match is byte for byte.
  for (const std::string& other : {with_deletes.id().hyphenated(), upper, std::string()}) {
    EXPECT_FALSE(find_segment_by_simple_id(*metas, other)) << other;
  }

  // An earlier file at the output path shows that packing replaces it; remains of it would upset
  // the checker.
  write_file(out("seg.bundle"), "an older output");
  ASSERT_TRUE(pack_segment(folder(), with_deletes, out("seg.bundle")));
  const auto checked = check_bundle(out("seg.bundle"));
  const std::string id = with_deletes.id().uuid_string();
  bool has_delete_file = false;
  // Every entry but meta.json must begin with this segment's id, which proves that no file of the
  // other segment got in. The ".del" file has to come along, or the deleted documents would be
  // alive again in the bundle.
  for (const auto& e : checked) {
    if (e.name == "meta.json") continue;
    EXPECT_TRUE(e.name.starts_with(id)) << e.name;
    if (e.name.ends_with(".del")) has_delete_file = true;
  }
  EXPECT_TRUE(has_delete_file);
  EXPECT_EQ(checked.back().name, "meta.json");  // digits and a to f sort before "m"

  IndexMeta meta;
  Index bundled = open_bundle(out("seg.bundle"), &meta);
  auto source = open_index_folder(folder());
  ASSERT_TRUE(source);
  // The opstamp is 0 although the source index has been committed: the bundle's meta is
  // synthesised, while settings and schema are taken from the source.
  EXPECT_EQ(meta.opstamp, 0u);
  EXPECT_FALSE(meta.payload);
  EXPECT_EQ(meta.index_settings, source->settings());
  EXPECT_TRUE(schema_fields_equal(meta.schema, source->schema()));
  ASSERT_EQ(meta.segments.size(), 1u);
  EXPECT_EQ(meta.segments[0].id(), with_deletes.id());
  EXPECT_EQ(meta.segments[0].num_deleted_docs(), 2u);
  const auto docs = stored_documents(bundled);
  // `max_doc` still counts the two deleted documents, so the living ones are two fewer.
  EXPECT_EQ(docs.size(), with_deletes.max_doc() - 2);

  // Reads meta.json as raw bytes, not parsed, so key order and spacing are compared as well.
  auto meta_handle = BundleDirectory(*read_bundle_footer(*LocalFileSource::open(out("seg.bundle"))))
                         .atomic_read("meta.json");
  ASSERT_TRUE(meta_handle);
  EXPECT_EQ(std::string(meta_handle->begin(), meta_handle->end()),
            single_segment_meta_json(source->settings(), source->schema(), with_deletes));
}

TEST_F(PackedIndex, SegmentPackingFailures) {
  // The metas are read before the files are removed and meta.json keeps naming the segment, so the
  // failure below comes from the missing files and not from a segment that left the index.
  auto metas = list_segment_metas(folder());
  ASSERT_TRUE(metas);
  // A listed segment whose files are gone.
  const std::string id = (*metas)[1].id().uuid_string();
  for (const auto& e : std::filesystem::directory_iterator(folder())) {
    if (e.path().filename().string().starts_with(id)) std::filesystem::remove(e.path());
  }
  // The text stands for an earlier output, which a failed pack must leave alone.
  write_file(out("kept.bundle"), "kept");
  auto gone = pack_segment(folder(), (*metas)[1], out("kept.bundle"));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind(), IoErrorKind::NotFound);
  EXPECT_EQ(gone.error().text(), "no files found for segment " + id + " in " + folder().string());
  EXPECT_EQ(file_text(out("kept.bundle")), "kept");

  auto missing = list_segment_metas(out("nowhere"));
  ASSERT_FALSE(missing);
  // Only the start of the message is compared: the "open index: " prefix and the opening of the
  // engine's text.
  EXPECT_TRUE(missing.error().text().starts_with("open index: Failed to open the directory: '")) << missing.error().text();
}

TEST(SegmentMetaJson, SortedKeysAtEveryLevelPrettyWithoutFinalLineBreak) {
  SchemaBuilder b;
  TextOptions text;
  text.indexing = TextFieldIndexing{RecordOption::WithFreqsAndPositions, true, "default"};
  text.stored = true;
  NumericOptions n;
  n.fast = true;
  ASSERT_TRUE(b.add_field(*FieldEntry::new_text("title", text)));
  ASSERT_TRUE(b.add_field(*FieldEntry::new_u64("size", n)));
  const Schema schema = std::move(b).build();
  // These values differ from the defaults, so each of the three settings appears in the JSON. The
  // default thread flag would be left out.
  IndexSettings settings;
  settings.docstore_compression = Compressor::None;
  settings.docstore_compress_dedicated_thread = false;
  settings.docstore_blocksize = 1000;
  SegmentMetaInventory inventory;
  // Parsed from the plain 32-digit form, but the JSON below writes the id with hyphens.
  const auto id = *SegmentId::parse("0123456789abcdef0123456789abcdef");
  // 42 documents, 5 of them deleted at opstamp 17. That 17 appears only inside "deletes"; the
  // top-level opstamp stays 0.
  const SegmentMeta deleted = inventory.track({id, 42, DeleteMeta{5, 17}});
  // Keys are sorted inside each object, but arrays keep their order: "title" stays before "size"
  // because field order in the schema has meaning.
  const char* expected = R"({
  "index_settings": {
    "docstore_blocksize": 1000,
    "docstore_compress_dedicated_thread": false,
    "docstore_compression": "none"
  },
  "opstamp": 0,
  "schema": [
    {
      "name": "title",
      "options": {
        "fast": false,
        "indexing": {
          "fieldnorms": true,
          "record": "position",
          "tokenizer": "default"
        },
        "stored": true
      },
      "type": "text"
    },
    {
      "name": "size",
      "options": {
        "fast": true,
        "fieldnorms": false,
        "indexed": false,
        "stored": false
      },
      "type": "u64"
    }
  ],
  "segments": [
    {
      "deletes": {
        "num_deleted_docs": 5,
        "opstamp": 17
      },
      "max_doc": 42,
      "segment_id": "01234567-89ab-cdef-0123-456789abcdef"
    }
  ]
})";
  EXPECT_EQ(single_segment_meta_json(settings, schema, deleted), expected);

  // Without deletes "deletes" is null; the default settings leave the thread flag out.
  const std::string plain = single_segment_meta_json(IndexSettings{}, schema, inventory.track({id, 3, std::nullopt}));
  EXPECT_NE(plain.find("\"deletes\": null,\n      \"max_doc\": 3,"), std::string::npos) << plain;
  // The closing brace right after "docstore_compression" is what proves that no thread flag
  // follows.
  EXPECT_NE(plain.find("\"index_settings\": {\n    \"docstore_blocksize\": 16384,\n    \"docstore_compression\": \"lz4\"\n  }"),
            std::string::npos)
      << plain;
}

TEST(DirectoryFiles, PlainFilesOnlyAndNoDotFiles) {
  plat::testing::TempDir dir;
  write_file(dir.path() / "meta.json", "{}");
  write_file(dir.path() / "b.idx", "bb");
  write_file(dir.path() / ".managed.json", "[]");
  write_file(dir.path() / ".quarrix-writer.lock", "");
  std::filesystem::create_directory(dir.path() / "sub");
  // The link points to a plain file in the same folder and is still left out, so the file is not
  // packed twice.
  std::filesystem::create_symlink(dir.path() / "b.idx", dir.path() / "link.idx");
  auto entries = collect_directory_files(dir.path());
  ASSERT_TRUE(entries) << entries.error().text();
  std::vector<std::string> names;
  for (const auto& e : *entries) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"b.idx", "meta.json"}));
  // Index 1 is meta.json, since the entries are sorted and "b.idx" comes first.
  EXPECT_EQ((*entries)[1].bytes.as_string_view(), "{}");
  // A folder that does not exist is an error, not an empty list.
  EXPECT_FALSE(collect_directory_files(dir.path() / "absent"));
}

TEST_F(PackedIndex, OpenIndexPacksItsManagedFilesAndReadsTheSame) {
  auto index = open_index_folder(folder());
  ASSERT_TRUE(index);
  auto bytes = collect_index_files(index->directory());
  ASSERT_TRUE(bytes) << bytes.error().text();
  {
    // The inner scope closes the stream, so all bytes are flushed before the checker opens the
    // file.
    std::ofstream f(out("whole.bundle"), std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
  }
  for (const auto& e : check_bundle(out("whole.bundle"))) EXPECT_FALSE(e.name.starts_with('.')) << e.name;
  Index bundled = open_bundle(out("whole.bundle"));
  const auto docs = stored_documents(bundled);
  EXPECT_EQ(docs.size(), 537u - 4u);  // both segments hold a doc3 and a doc7
  EXPECT_EQ(docs, stored_documents(*index));

  // A managed file that is gone names itself.
  ASSERT_TRUE(index->directory().register_managed_file("ghost.idx"));
  // Registering added the name to the managed list without making a file, so the collection now
  // tries to read something that is not there. The error kind is Other, and the name in the text
  // tells which file failed.
  auto ghost = collect_index_files(index->directory());
  ASSERT_FALSE(ghost);
  EXPECT_EQ(ghost.error().kind(), IoErrorKind::Other);
  EXPECT_TRUE(ghost.error().text().starts_with("read ghost.idx: ")) << ghost.error().text();
}

TEST(IndexFiles, NeverCommittedIndexPacksItsMetaAtOffsetZero) {
  // A directory in memory has no folder on disk, so this passes only if the files are read through
  // the managed layer.
  auto managed = ManagedDirectory::wrap(std::make_unique<RamDirectory>());
  ASSERT_TRUE(managed);
  SchemaBuilder b;
  NumericOptions n;
  n.fast = true;
  ASSERT_TRUE(b.add_field(*FieldEntry::new_u64("n", n)));
  // Writes meta.json without any writer or commit, so the index has no segment files at all.
  ASSERT_TRUE(save_new_index_meta(std::move(b).build(), IndexSettings{}, *managed));
  // Read before packing, to give the exact length expected in the file table.
  auto meta = managed->atomic_read("meta.json");
  ASSERT_TRUE(meta);
  auto bytes = collect_index_files(*managed);
  ASSERT_TRUE(bytes) << bytes.error().text();
  plat::testing::TempDir dir;
  {
    std::ofstream f(dir.path() / "new.bundle", std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
  }
  const auto checked = check_bundle(dir.path() / "new.bundle");
  ASSERT_EQ(checked.size(), 1u);
  EXPECT_EQ(checked[0], (testing::CheckedEntry{"meta.json", 0, meta->size()}));
  // The whole bundle is the meta bytes followed by one footer block, with nothing between them.
  EXPECT_EQ(bytes->size(), meta->size() + kBundleFooterSize);
}

}  // namespace
}  // namespace quarrix::client
