// Loading and saving meta.json through a directory: what is written where, and every error path.

#include <gtest/gtest.h>

#include <string>

#include "quarrix/src/directory/ram_directory.hpp"
#include "quarrix/src/directory/tests/ram_backed_directory.hpp"
#include "quarrix/src/index/meta_file.hpp"

namespace quarrix {
namespace {

// value() throws if wrapping fails, so a test does not go on with a broken directory.
ManagedDirectory managed(std::unique_ptr<Directory> inner) { return ManagedDirectory::wrap(std::move(inner)).value(); }

std::string read_text(const Directory& dir, const char* path) {
  auto bytes = dir.atomic_read(path).value();
  return std::string(bytes.begin(), bytes.end());
}

// ASSERT_TRUE needs a void function and on failure returns from this helper only, not from the
// calling test.
void write_text(const Directory& dir, const char* path, std::string_view text) {
  ASSERT_TRUE(dir.atomic_write(path, ByteSpan(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
}

Schema one_text_field() {
  SchemaBuilder b;
  TextOptions o;
  o.stored = true;
  EXPECT_TRUE(b.add_field(FieldEntry::new_text("body", o).value()));
  return std::move(b).build();
}

TEST(MetaFile, NewIndexMetaIsWrittenAndRegisteredAsManaged) {
  const ManagedDirectory dir = managed(std::make_unique<RamDirectory>());
  ASSERT_TRUE(save_new_index_meta(one_text_field(), IndexSettings{}, dir));
  // Compares the whole text, which fixes key order, indentation and the final newline. The
  // dedicated-thread setting at its default and the unset payload get no key.
  EXPECT_EQ(read_text(dir, "meta.json"), R"({
  "index_settings": {
    "docstore_compression": "lz4",
    "docstore_blocksize": 16384
  },
  "segments": [],
  "schema": [
    {
      "name": "body",
      "type": "text",
      "options": {
        "stored": true,
        "fast": false
      }
    }
  ],
  "opstamp": 0
}
)");
  // Saving through the managed directory also enters meta.json in its list of managed files.
  EXPECT_TRUE(dir.meta_informations()->data.managed_paths.contains("meta.json"));
}

TEST(MetaFile, SavedMetaLoadsBackAndRegistersItsSegmentsInOrder) {
  const ManagedDirectory dir = managed(std::make_unique<RamDirectory>());
  SegmentMetaInventory writer_inventory;
  IndexMeta meta;
  // Not the default, so it has to be written out to survive the round trip.
  meta.index_settings.docstore_compress_dedicated_thread = false;
  meta.schema = one_text_field();
  // Ids out of order on purpose: a loader that sorted them would fail the comparison by position.
  for (std::uint8_t n : {3, 1, 2}) {
    SegmentId::Bytes b{};
    b[0] = n;
    meta.segments.push_back(writer_inventory.track({SegmentId(b), n, std::nullopt}));
  }
  meta.segments[1] = meta.segments[1].with_delete_meta(1, 17);
  // The largest 64-bit value, 2^64 - 1, which a detour through a double would not preserve.
  meta.opstamp = 18446744073709551615ull;
  // The line break and the quotes both need escaping in JSON.
  meta.payload = "line\n\"quoted\"";
  ASSERT_TRUE(save_index_meta(meta, dir));

  SegmentMetaInventory inventory;
  auto loaded = load_index_meta(dir, inventory);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().text();
  ASSERT_EQ(loaded->segments.size(), 3u);
  // Compares the contents of the records, since the saved and the loaded ones belong to different
  // inventories.
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(loaded->segments[i].inner(), meta.segments[i].inner());
  EXPECT_EQ(loaded->index_settings, meta.index_settings);
  EXPECT_TRUE(schema_fields_equal(loaded->schema, meta.schema));
  EXPECT_EQ(loaded->opstamp, meta.opstamp);
  EXPECT_EQ(loaded->payload, meta.payload);
  EXPECT_EQ(inventory.list().size(), 3u);
}

TEST(MetaFile, MissingFileIsAnOpenReadError) {
  // Loading works on a plain directory too; the managed wrapper is not required.
  const RamDirectory dir;
  SegmentMetaInventory inventory;
  auto loaded = load_index_meta(dir, inventory);
  ASSERT_FALSE(loaded.has_value());
  ASSERT_EQ(loaded.error().kind(), QuarrixErrorKind::OpenReadError);
  EXPECT_EQ(loaded.error().open_read_error()->kind(), OpenReadError::Kind::FileDoesNotExist);
}

// The comment of the DataCorruption error that loading `file` gives.
std::string corruption_comment(std::string_view file, const SegmentMetaInventory& inventory = {}) {
  const RamDirectory dir;
  write_text(dir, "meta.json", file);
  auto loaded = load_index_meta(dir, inventory);
  // Unexpected outcomes come back as text in angle brackets, so a failing comparison shows what
  // happened instead.
  if (loaded.has_value()) return "<loaded>";
  if (loaded.error().kind() != QuarrixErrorKind::DataCorruption) return "<" + loaded.error().text() + ">";
  EXPECT_EQ(loaded.error().data_corruption()->filepath(), std::filesystem::path("meta.json"));
  return loaded.error().data_corruption()->comment();
}

TEST(MetaFile, UnreadableFilesAreDataCorruption) {
  // The byte 0xFF cannot occur in UTF-8. This is reported before any parsing, so there is no line
  // or column.
  EXPECT_EQ(corruption_comment("{\"opstamp\": \xFF}"), "Meta file does not contain valid utf8 file.");
  EXPECT_EQ(corruption_comment("{\"segments\":[],\n\"schema\":[]}"),
            "Meta file cannot be deserialized. Error(\"missing field `opstamp`\", line: 2, column: 12). "
            "Content: \"{\\\"segments\\\":[],\\n\\\"schema\\\":[]}\"");
  // Column 0 means that no character was read.
  EXPECT_EQ(corruption_comment(""), "Meta file cannot be deserialized. Error(\"EOF while parsing a value\", line: 1, "
                                    "column: 0). Content: \"\"");
  // A byte order mark is valid UTF-8, so it passes the encoding check and the parser refuses it as
  // the first character.
  EXPECT_EQ(corruption_comment("\xEF\xBB\xBF{}"),
            "Meta file cannot be deserialized. Error(\"expected value\", line: 1, column: 1). Content: \"\\u{feff}{}\"");
  EXPECT_EQ(corruption_comment("{\"segments\":[],\"schema\":[],\"opstamp\":0}\n}"),
            "Meta file cannot be deserialized. Error(\"trailing characters\", line: 2, column: 1). "
            "Content: \"{\\\"segments\\\":[],\\\"schema\\\":[],\\\"opstamp\\\":0}\\n}\"");
}

TEST(MetaFile, ASegmentListedTwiceIsDataCorruptionNamingIt) {
  const std::string segment = R"({"segment_id":"abcdef01-2345-4678-9abc-def012345678","max_doc":1})";
  const std::string comment =
      corruption_comment(R"({"segments":[)" + segment + "," + segment + R"(],"schema":[],"opstamp":0})");
  // The message gives the id without hyphens, although the file has them. Only the start is
  // compared, because position and content follow.
  EXPECT_TRUE(comment.starts_with("Meta file cannot be deserialized. Error(\"segment "
                                  "abcdef01234546789abcdef012345678 is listed more than once\""))
      << comment;
}

TEST(MetaFile, AFailedLoadRegistersNothing) {
  SegmentMetaInventory inventory;
  // The segment entry is valid and comes before the bad opstamp, so the load fails after a good
  // segment has been read, and the inventory must still end up empty.
  const std::string comment = corruption_comment(
      R"({"segments":[{"segment_id":"abcdef01-2345-4678-9abc-def012345678","max_doc":1}],"schema":[],"opstamp":-1})",
      inventory);
  EXPECT_TRUE(comment.starts_with("Meta file cannot be deserialized. Error(\"invalid value: integer `-1`, expected u64\""))
      << comment;
  EXPECT_TRUE(inventory.list().empty());
}

TEST(MetaFile, ExtraKeysAreGoneAfterTheNextSave) {
  const ManagedDirectory dir = managed(std::make_unique<RamDirectory>());
  // Written straight to the inner directory, as a file that did not come from save_index_meta.
  write_text(dir.wrapped(), "meta.json", R"({"segments":[],"schema":[],"opstamp":3,"legacy":{"x":1}})");
  SegmentMetaInventory inventory;
  auto loaded = load_index_meta(dir, inventory);
  ASSERT_TRUE(loaded.has_value());
  // The unknown key is accepted on load but has no place in IndexMeta, so writing the loaded value
  // back drops it.
  ASSERT_TRUE(save_index_meta(*loaded, dir));
  EXPECT_EQ(read_text(dir, "meta.json").find("legacy"), std::string::npos);
}

// A RAM directory whose replacement of meta.json fails.
class MetaWriteFails final : public test_support::RamBackedDirectory {
 public:
  std::unique_ptr<Directory> box_clone() const override { return std::make_unique<MetaWriteFails>(*this); }
  std::string debug_text() const override { return "MetaWriteFails"; }
  // Fails before touching ram_, so the old content stays. Other paths still go through, which lets
  // the managed directory write its own files.
  IoStatus atomic_write(const std::filesystem::path& p, ByteSpan data) const override {
    if (p == "meta.json" && *fail_) return io_fail(IoError::other("disk full"));
    return ram_.atomic_write(p, data);
  }

  // Shared, so copies made by box_clone() follow the same switch and the test can flip it after
  // the directory has been moved away.
  std::shared_ptr<bool> fail_ = std::make_shared<bool>(false);
};

TEST(MetaFile, AFailedWriteIsAnIoErrorAndKeepsThePreviousFile) {
  auto inner = std::make_unique<MetaWriteFails>();
  // Taken before `inner` is moved into the managed directory, after which the test could not reach
  // it.
  const std::shared_ptr<bool> fail = inner->fail_;
  const ManagedDirectory dir = managed(std::move(inner));
  ASSERT_TRUE(save_new_index_meta(Schema(), IndexSettings{}, dir));
  const std::string before = read_text(dir, "meta.json");

  *fail = true;
  IndexMeta meta;
  meta.opstamp = 5;
  auto saved = save_index_meta(meta, dir);
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().kind(), QuarrixErrorKind::IoError);
  EXPECT_EQ(saved.error().text(), "An IO error occurred: 'disk full'");
  EXPECT_EQ(read_text(dir, "meta.json"), before);
}

TEST(MetaFile, TextThatCannotBeWrittenIsAnInvalidDataIoError) {
  const ManagedDirectory dir = managed(std::make_unique<RamDirectory>());
  IndexMeta meta;
  // 0xC3 opens a two-byte UTF-8 sequence that never ends, so the payload is not valid text.
  meta.payload = "\xC3";
  auto saved = save_index_meta(meta, dir);
  ASSERT_FALSE(saved.has_value());
  ASSERT_EQ(saved.error().kind(), QuarrixErrorKind::IoError);
  EXPECT_EQ((*saved.error().io_error())->kind(), IoErrorKind::InvalidData);
  // The text is refused before anything is written, so not even an empty file is left behind.
  EXPECT_FALSE(dir.exists("meta.json").value());
}

}  // namespace
}  // namespace quarrix
