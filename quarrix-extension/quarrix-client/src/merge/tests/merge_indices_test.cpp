// Merging index folders written by the engine's index writer: live documents only, one segment, the
// payload and settings of the merged meta.json, the failure texts in check order, refused outputs and
// the temporary folder.

#include "quarrix-extension/quarrix-client/src/merge/merge_indices.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "platform/testing/temp_dir.hpp"
#include "quarrix-extension/quarrix-client/src/segment_packer/segment_packer.hpp"
#include "quarrix/src/directory/mmap_directory.hpp"
#include "quarrix/src/index/meta_file.hpp"
#include "quarrix/src/indexer/index_writer.hpp"
#include "quarrix/src/schema/owned_value.hpp"
#include "quarrix/src/schema/term.hpp"

namespace quarrix::client {
namespace {

namespace fs = std::filesystem;

// Field order matters: "key" becomes field 0 and "title" field 1, the numbers write_source uses to
// fill documents and to delete by key. The optional third field comes last, so those numbers hold
// while the schema no longer equals the default one.
Schema merge_schema(bool with_extra = false) {
  SchemaBuilder b;
  NumericOptions key;
  key.indexed = true;
  key.fast = true;
  TextOptions title;
  title.stored = true;
  title.fast = FastFieldTextOptions::is_enabled(true);
  EXPECT_TRUE(b.add_field(*FieldEntry::new_u64("key", key)));
  EXPECT_TRUE(b.add_field(*FieldEntry::new_text("title", title)));
  if (with_extra) EXPECT_TRUE(b.add_field(*FieldEntry::new_i64("extra", NumericOptions{})));
  return std::move(b).build();
}

struct SourceSpec {
  std::vector<std::vector<std::uint64_t>> commits;  // keys per commit, one segment each
  // Keys removed after all the commits are written; an empty list adds no extra commit.
  std::vector<std::uint64_t> deleted;
  IndexSettings settings{};
  bool other_schema = false;
};

// Writes an index folder: one segment per commit, then the deletes in one more commit.
void write_source(const fs::path& folder, const SourceSpec& spec) {
  // An ASSERT failing in here returns only from this helper, so the calling test runs on and fails
  // again at its own checks.
  fs::create_directories(folder);
  auto mmap = MmapDirectory::open(folder);
  ASSERT_TRUE(mmap);
  auto managed = ManagedDirectory::wrap(std::make_unique<MmapDirectory>(std::move(*mmap)));
  ASSERT_TRUE(managed);
  // The folder needs its meta.json before it can be opened as an index below.
  ASSERT_TRUE(save_new_index_meta(merge_schema(spec.other_schema), spec.settings, *managed));
  auto index = open_index_folder(folder);
  ASSERT_TRUE(index);
  auto writer = IndexWriter::create(*index);
  ASSERT_TRUE(writer);
  (*writer)->set_merge_policy(std::make_shared<NoMergePolicy>());
  // Under the no-merge policy the segments stay apart, so {{1, 2, 3}, {4, 5}} leaves two for the
  // merge to join.
  for (const auto& keys : spec.commits) {
    for (std::uint64_t k : keys) {
      (*writer)->add_document({{0, OwnedValue(k)}, {1, OwnedValue("t" + std::to_string(k))}});
    }
    ASSERT_TRUE((*writer)->commit());
  }
  // Deleting after the commits puts the deletes on segments already written, so the merge meets
  // documents that are stored but no longer live.
  for (std::uint64_t k : spec.deleted) (*writer)->delete_term(Term::from_field_u64(Field(0), k));
  // With no commits and no deletes nothing is ever committed, which leaves an index that opens but
  // has no segments.
  if (!spec.deleted.empty()) ASSERT_TRUE((*writer)->commit());
  ASSERT_TRUE(IndexWriter::finish(std::move(*writer)));
}

// A file that can't be opened reads as an empty string instead of failing.
std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Directory iteration has no fixed order, so the names are sorted to compare with a literal list.
// Subfolders are named but not entered.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// The test framework builds a new fixture for each test, so every test starts with its own
// temporary folder.
class Merge : public ::testing::Test {
 protected:
  fs::path at(const std::string& name) const { return dir_.path() / name; }
  std::string s(const std::string& name) const { return at(name).string(); }
  plat::testing::TempDir dir_;
};

TEST_F(Merge, LiveDocumentsOfEverySourceInOneSegment) {
  // Key 2 is deleted, so this source gives 1, 3, 4 and 5; with the two documents of "b" the merge
  // must hold six.
  write_source(at("a"), {{{1, 2, 3}, {4, 5}}, {2}});
  write_source(at("b"), {{{10, 11}}});
  // Read before the merge, to show afterwards that the source's meta.json kept its bytes.
  const std::string meta_a = file_text(at("a/meta.json"));
  auto metas_a = list_segment_metas(at("a"));
  auto metas_b = list_segment_metas(at("b"));
  ASSERT_TRUE(metas_a && metas_b);

  std::vector<std::string> evicted;
  // The parents "deep/er" don't exist yet, so the merge has to create them. The callback only
  // records the paths it is given.
  auto stats = merge_indices({s("a"), s("b")}, s("deep/er/out"), [&](std::string_view p) { evicted.emplace_back(p); });
  ASSERT_TRUE(stats) << stats.error().message();
  // Titles compare as strings, not numbers: "t10" and "t11" sort before "t5", so the largest title
  // is "t5" although the largest key is 11.
  EXPECT_EQ(*stats, R"({"row_count":6,"columns":[{"column":"key","min":"1","max":"11"},)"
                    R"({"column":"title","min":"t1","max":"t5"}]})");
  // The callback gets each source in argument order, then the output.
  EXPECT_EQ(evicted, (std::vector<std::string>{s("a"), s("b"), s("deep/er/out")}));

  SegmentMetaInventory inventory;
  auto out = open_index_folder(at("deep/er/out"));
  ASSERT_TRUE(out);
  auto meta = load_index_meta(out->directory(), inventory);
  ASSERT_TRUE(meta);
  ASSERT_EQ(meta->segments.size(), 1u);
  // Six slots for six live documents, with no delete record: the deleted document was dropped, not
  // copied and marked again.
  EXPECT_EQ(meta->segments[0].max_doc(), 6u);
  EXPECT_FALSE(meta->segments[0].deletes());
  EXPECT_EQ(meta->opstamp, 0u);
  // The payload lists the source segment ids in source order, separated by single spaces: both
  // segments of "a", then the one of "b".
  EXPECT_EQ(meta->payload, "Segments Merge: [" + (*metas_a)[0].id().uuid_string() + " " +
                               (*metas_a)[1].id().uuid_string() + " " + (*metas_b)[0].id().uuid_string() + "]");
  // The sources are untouched and no temporary folder stays beside the output.
  EXPECT_EQ(file_text(at("a/meta.json")), meta_a);
  EXPECT_EQ(names_in(at("deep/er")), std::vector<std::string>{"out"});

  // An existing empty folder is a valid output too.
  fs::create_directory(at("empty"));
  // The trailing slash must not change which folder is written, and the callback may be left out.
  auto again = merge_indices({s("b")}, s("empty") + "/");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, R"({"row_count":2,"columns":[{"column":"key","min":"10","max":"11"},)"
                    R"({"column":"title","min":"t10","max":"t11"}]})");
  EXPECT_TRUE(fs::exists(at("empty/meta.json")));
  EXPECT_EQ(names_in(dir_.path()).size(), 4u);  // a, b, deep, empty: nothing beside them
}

// Each case is built to pass the checks before the one it names, so its message shows which check
// stopped the merge.
TEST_F(Merge, FailuresInCheckOrderLeaveNothingBehind) {
  write_source(at("a"), {{{1}}});
  IndexSettings small;
  small.docstore_blocksize = 1000;
  write_source(at("blocks"), {{{2}}, {}, small});
  write_source(at("schema"), {{{3}}, {}, {}, true});
  // A valid index without segments: it opens, so only the check for something to merge can refuse
  // it.
  write_source(at("none"), {});
  const std::string invalid = "merge_indices failed: An invalid argument was passed: '";
  struct Case {
    std::vector<std::string> sources;
    // Compared as a prefix, because the text after the opening quote of the missing-folder case
    // isn't pinned here.
    std::string message;
  } cases[] = {
      {{}, "merge_indices: no source paths provided"},
      {{s("a"), s("missing")}, "failed to open index at '" + s("missing") + "': Failed to open the directory: '"},
      {{s("a"), s("blocks")}, invalid + "Attempt to merge indices with different index_settings'"},
      {{s("a"), s("schema")}, invalid + "Attempt to merge different schema indices'"},
      {{s("none")}, invalid + "No segments given to merge'"},
  };
  for (const Case& c : cases) {
    auto merged = merge_indices(c.sources, s("out/x"));
    ASSERT_FALSE(merged) << c.message;
    EXPECT_TRUE(merged.error().message().starts_with(c.message)) << merged.error().message();
    EXPECT_FALSE(fs::exists(at("out/x")));
    // The parent may have been created before the failure, but it must be empty: a temporary
    // folder left beside "x" would show here.
    if (fs::exists(at("out"))) EXPECT_TRUE(fs::is_empty(at("out"))) << c.message;
  }
}

// Overlap is tried in both directions: the source itself, a folder inside it and its parent.
// "src/a/../a" names the source by another spelling, so comparing plain text would miss it, yet
// the message must quote it as given.
TEST_F(Merge, RefusedOutputsAreLeftAsTheyWere) {
  write_source(at("src/a"), {{{1}}});
  fs::create_directories(at("full"));
  // The unnamed stream closes at the end of the statement, so the bytes are on file before the
  // merge looks.
  std::ofstream(at("full/keep.txt")) << "keep";
  std::ofstream(at("file")) << "file";
  const std::string a = s("src/a");
  struct Case {
    std::string output;
    std::string message;
  } cases[] = {
      {a, "merge output '" + a + "' overlaps source '" + a + "'"},
      {a + "/inner", "merge output '" + a + "/inner' overlaps source '" + a + "'"},
      {s("src"), "merge output '" + s("src") + "' overlaps source '" + a + "'"},
      {s("src/a/../a"), "merge output '" + s("src/a/../a") + "' overlaps source '" + a + "'"},
      {s("full"), "merge output '" + s("full") + "' must be absent or an empty directory"},
      {s("file"), "merge output '" + s("file") + "' must be absent or an empty directory"},
  };
  const auto before = names_in(at("src/a"));
  for (const Case& c : cases) {
    auto merged = merge_indices({a}, c.output);
    ASSERT_FALSE(merged) << c.output;
    EXPECT_EQ(merged.error().message(), c.message);
  }
  EXPECT_EQ(names_in(at("src/a")), before);
  // Also catches a temporary folder created beside the source.
  EXPECT_EQ(names_in(at("src")), std::vector<std::string>{"a"});
  EXPECT_EQ(names_in(at("full")), std::vector<std::string>{"keep.txt"});
  EXPECT_EQ(file_text(at("file")), "file");
}

// An output folder that was there keeps its inode and mode (a mount point works); what a merge killed
// before its meta.json left in it (the files its managed list names, the list, temporary files) is
// cleared by the next merge, while anything else refuses the output and is left as it was.
TEST_F(Merge, AnOutputFolderIsMergedIntoInPlace) {
  write_source(at("a"), {{{1, 2}}});
  fs::create_directory(at("out"));
  // An unusual mode, set separately because folder creation is subject to the umask; a folder made
  // anew would hardly end up with it.
  ASSERT_EQ(::chmod(at("out").c_str(), 0751), 0);
  struct stat before {};
  ASSERT_EQ(::stat(at("out").c_str(), &before), 0);
  const std::string left = "0123456789abcdef0123456789abcdef.store";
  std::ofstream(at("out/" + left)) << "left by a killed merge";
  // Not in the managed list below, so it has to be recognised by its name.
  std::ofstream(at("out/.tmpAbC123")) << "a killed whole-file write";
  // The list names meta.json although it was never written, so clearing must cope with a listed
  // file that is absent.
  std::ofstream(at("out/.managed.json")) << "[\"" + left + "\",\"meta.json\"]\n";
  ASSERT_TRUE(merge_indices({s("a")}, s("out"))) << "leftovers are cleared";
  struct stat after {};
  ASSERT_EQ(::stat(at("out").c_str(), &after), 0);
  // The same inode shows that the folder was filled in place, not replaced by a renamed one.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_FALSE(fs::exists(at("out/" + left)));
  EXPECT_FALSE(fs::exists(at("out/.tmpAbC123")));
  EXPECT_TRUE(fs::exists(at("out/meta.json")));

  // The same leftovers beside a file of the user's: refused, all of it left alone.
  fs::create_directory(at("mixed"));
  std::ofstream(at("mixed/" + left)) << "left by a killed merge";
  std::ofstream(at("mixed/.managed.json")) << "[\"" + left + "\"]\n";
  std::ofstream(at("mixed/notes.txt")) << "mine";
  auto refused = merge_indices({s("a")}, s("mixed"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "merge output '" + s("mixed") + "' must be absent or an empty directory");
  // The list and the file it names must survive too, so the refusal has to be decided before
  // anything is removed.
  EXPECT_EQ(names_in(at("mixed")), (std::vector<std::string>{".managed.json", left, "notes.txt"}));
}

}  // namespace
}  // namespace quarrix::client
