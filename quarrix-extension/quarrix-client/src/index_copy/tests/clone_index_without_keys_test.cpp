// Copying an index folder with the documents of some keys deleted; the database engine holds the same
// rows and counts what the copy must keep.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <set>
#include <thread>

#include "platform/fs/files.hpp"
#include "platform/testing/temp_dir.hpp"
#include "quarrix-extension/quarrix-client/src/hot_writer/tests/duckdb_arrow.hpp"
#include "quarrix-extension/quarrix-client/src/index_copy/clone_index_without_keys.hpp"
#include "quarrix/src/directory/managed_directory.hpp"
#include "quarrix/src/directory/mmap_directory.hpp"
#include "quarrix/src/index/index_reader.hpp"
#include "quarrix/src/index/meta_file.hpp"
#include "quarrix/src/indexer/index_writer.hpp"
#include "quarrix/src/schema/owned_value.hpp"

namespace quarrix::client {
namespace {

namespace fs = std::filesystem;
using plat::testing::TempDir;

constexpr std::uint32_t kKey = 0, kBody = 1, kNumber = 2;

Schema key_schema() {
  SchemaBuilder b;
  TextOptions raw;
  raw.indexing = TextFieldIndexing{RecordOption::Basic, true, "raw"};
  raw.stored = true;
  TextOptions body;
  body.indexing = TextFieldIndexing{RecordOption::WithFreqsAndPositions, true, "default"};
  if (!b.add_field(*FieldEntry::new_text("key", raw)) || !b.add_field(*FieldEntry::new_text("body", body)) ||
      !b.add_field(*FieldEntry::new_u64("n", NumericOptions{true, true, true, true, false}))) {
    throw std::runtime_error("schema");
  }
  return std::move(b).build();
}

Index open_index(const fs::path& folder) {
  auto managed = ManagedDirectory::wrap(std::make_unique<MmapDirectory>(MmapDirectory::open(folder).value()));
  SegmentMetaInventory inventory;
  auto meta = load_index_meta(*managed, inventory);
  if (!meta) throw std::runtime_error(meta.error().text());
  return Index::from_parts(std::move(*managed), *meta, inventory);
}

Index create_index(const fs::path& folder) {
  fs::create_directories(folder);
  auto managed = ManagedDirectory::wrap(std::make_unique<MmapDirectory>(MmapDirectory::open(folder).value()));
  if (!save_new_index_meta(key_schema(), IndexSettings{}, *managed)) throw std::runtime_error("meta");
  return open_index(folder);
}

// The engine's table `docs(key, body)` written into the index, one commit per `per_commit` rows so
// that the copy has several segments.
void index_rows(testing::DuckArrow& duck, IndexWriter& writer, std::size_t per_commit) {
  const auto rows = duck.query("SELECT key, body FROM docs ORDER BY rowid");
  std::size_t since_commit = 0;
  std::uint64_t n = 0;
  for (const auto& batch : rows.batches) {
    for (std::int64_t r = 0; r < batch->num_rows(); ++r) {
      DocumentFields doc;
      doc.emplace_back(kKey, OwnedValue(std::string(batch->column(0).string_value(r))));
      doc.emplace_back(kBody, OwnedValue(std::string(batch->column(1).string_value(r))));
      doc.emplace_back(kNumber, OwnedValue(n++));
      writer.add_document(std::move(doc));
      if (++since_commit == per_commit) {
        if (!writer.commit()) throw std::runtime_error("commit");
        since_commit = 0;
      }
    }
  }
  if (!writer.commit()) throw std::runtime_error("commit");
}

// The names of the folder's files; lock files (which opening a reader creates) left out when asked.
std::set<std::string> names_in(const fs::path& folder, bool with_locks = true) {
  std::set<std::string> out;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (with_locks || !name.ends_with(".lock")) out.insert(name);
  }
  return out;
}

std::string sql_list(const std::vector<std::string>& keys) {
  std::string out = "[";
  for (std::size_t i = 0; i < keys.size(); ++i) out += (i ? ", '" : "'") + keys[i] + "'";
  return out + "]::VARCHAR[]";
}

class CloneIndex : public ::testing::Test {
 protected:
  void SetUp() override {
    duck.execute(
        "CREATE TABLE docs AS SELECT 'k' || (i % 97) AS key, 'word' || (i % 13) || ' shared' AS body "
        "FROM range(3000) t(i)");
    duck.execute("INSERT INTO docs VALUES ('Mixed', 'case'), ('mixed', 'lower')");
    Index index = create_index(source);
    auto writer = IndexWriter::create(index).value();
    index_rows(duck, *writer, 700);
    ASSERT_TRUE(IndexWriter::finish(std::move(writer)));
  }

  std::uint64_t expected_count(const std::vector<std::string>& keys) {
    return std::stoull(duck.scalar("SELECT count(*) FROM docs WHERE NOT list_contains(" + sql_list(keys) + ", key)"));
  }

  testing::DuckArrow duck;
  TempDir dir;
  fs::path source = dir / "source";
};

TEST_F(CloneIndex, DeletesExactlyTheListedKeys) {
  const std::vector<std::vector<std::string>> key_lists = {
      {"k1", "k5", "k96"},
      {"k1", "k1", "k5"},   // a repeated key deletes its documents once
      {"nothing", "k"},     // no match: the source's count
      {"mixed"},            // case-sensitive: "Mixed" stays
      {"MIXED", "K1"},
  };
  int n = 0;
  for (const auto& keys : key_lists) {
    const fs::path destination = dir / ("copy" + std::to_string(n++));
    const auto count = clone_index_without_keys(source, destination, "key", keys);
    ASSERT_TRUE(count) << count.error();
    EXPECT_EQ(*count, expected_count(keys)) << sql_list(keys);
    for (const auto& name : names_in(destination)) EXPECT_FALSE(name.ends_with(".lock")) << name;
    // The copy opens on its own and agrees with the count.
    auto reader = open_index(destination).reader().value();
    std::uint64_t live = 0;
    for (const auto& segment : reader.searcher().segment_readers()) live += segment->num_docs();
    EXPECT_EQ(live, *count);
  }
  // The source kept everything.
  EXPECT_EQ(clone_index_without_keys(source, dir / "all", "key", {}).value(), 3002u);
}

TEST_F(CloneIndex, EmptyListCopiesFileForFileWithoutLocks) {
  // A writer holds the source's writer lock while the copy runs; the lock is not copied.
  Index index = open_index(source);
  auto writer = IndexWriter::create(index).value();
  ASSERT_TRUE(fs::exists(source / ".quarrix-writer.lock"));

  const auto count = clone_index_without_keys(source, dir / "copy", "key", {});
  ASSERT_TRUE(count) << count.error();
  EXPECT_EQ(*count, 3002u);
  EXPECT_EQ(names_in(dir / "copy"), names_in(source, false));
  for (const auto& name : names_in(source, false)) {
    EXPECT_EQ(plat::read_file(source / name).value(), plat::read_file(dir / "copy" / name).value()) << name;
  }
  EXPECT_TRUE(IndexWriter::finish(std::move(writer)));
}

TEST_F(CloneIndex, KeyListLimit) {
  std::vector<std::string> keys;
  for (int i = 0; i < 32'768; ++i) keys.push_back("k" + std::to_string(i % 97 == 3 ? i : i + 1000));
  const auto count = clone_index_without_keys(source, dir / "copy", "key", keys);
  ASSERT_TRUE(count) << count.error();
  duck.execute("CREATE TABLE keys(k VARCHAR)");
  std::string values;
  for (std::size_t i = 0; i < keys.size(); ++i) values += (i ? ",('" : "('") + keys[i] + "')";
  duck.execute("INSERT INTO keys VALUES " + values);
  EXPECT_EQ(*count, std::stoull(duck.scalar("SELECT count(*) FROM docs WHERE key NOT IN (SELECT k FROM keys)")));

  keys.push_back("one more");
  const auto refused = clone_index_without_keys(source, dir / "other", "key", keys);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "too many replacement keys");
  EXPECT_FALSE(fs::exists(dir / "other"));
}

TEST_F(CloneIndex, RefusalsLeaveNoDestination) {
  fs::create_directory(dir / "linked-target");
  fs::create_directory_symlink(source, dir / "link");
  const std::string missing = plat::errno_text(ENOENT);
  const std::string exists = plat::errno_text(EEXIST);
  const struct {
    fs::path source;
    fs::path destination;
    const char* field;
    std::string error;
  } cases[] = {
      {dir / "link", dir / "a", "key", "source index must be a plain directory"},
      {dir / "absent", dir / "a", "key", missing},
      {source, "/", "key", "destination has no parent"},
      {source, dir / "no" / "parent", "key", missing},
      {source, source, "key", exists},
      {source, source / "inside", "key", "destination must be outside the source index"},
      {source, source / "deeper" / "inside", "key", missing},  // the parent is resolved first
      {source, dir / "a", "body", "replacement key must be an exact indexed string field"},
      {source, dir / "a", "n", "replacement key must be an exact indexed string field"},
      {source, dir / "a", "nope", "The field does not exist: 'nope'"},
  };
  const auto before = names_in(source);
  for (const auto& c : cases) {
    const auto result = clone_index_without_keys(c.source, c.destination, c.field, {"k1"});
    ASSERT_FALSE(result) << c.error;
    EXPECT_EQ(result.error(), c.error);
  }
  EXPECT_FALSE(fs::exists(dir / "a"));
  EXPECT_EQ(names_in(source), before);
  // A destination next to the source whose name starts like it is outside it.
  EXPECT_TRUE(clone_index_without_keys(source, dir / "source-copy", "key", {"k1"}));
}

// The copy holds what meta.json names (and the managed list): anything else in the folder is no part
// of the index and stays behind.
TEST_F(CloneIndex, OnlyTheCommittedFilesAreCopied) {
  fs::create_directory(source / "sub");
  ASSERT_TRUE(plat::write_file(source / "00000000000000000000000000000000.idx", "left by a killed writer"));
  const auto result = clone_index_without_keys(source, dir / "copy", "key", {"k1"});
  ASSERT_TRUE(result) << result.error();
  EXPECT_FALSE(fs::exists(dir / "copy" / "sub"));
  EXPECT_FALSE(fs::exists(dir / "copy" / "00000000000000000000000000000000.idx"));
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".copy.")) << entry.path();
  }
}

// Commits (and the writer's merges and file collection) on the source while clones run: every clone
// is one committed state of the source, its count one of the counts the source went through.
TEST_F(CloneIndex, ConcurrentCommitsGiveConsistentCopies) {
  Index index = open_index(source);
  auto writer = IndexWriter::create(index).value();
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> committed{3002};
  std::thread committer([&] {
    std::uint64_t n = 1'000'000;
    while (!stop) {
      for (int i = 0; i < 50; ++i) {
        DocumentFields doc;
        doc.emplace_back(kKey, OwnedValue(std::string("new")));
        doc.emplace_back(kBody, OwnedValue(std::string("added later")));
        doc.emplace_back(kNumber, OwnedValue(n++));
        writer->add_document(std::move(doc));
      }
      if (!writer->commit()) return;
      committed += 50;
    }
  });
  int consistent = 0;
  for (int i = 0; i < 20; ++i) {
    const fs::path destination = dir / ("copy" + std::to_string(i));
    const std::uint64_t low = committed.load();
    const auto result = clone_index_without_keys(source, destination, "key", {"k1"});
    const std::uint64_t high = committed.load();
    ASSERT_TRUE(result) << result.error();
    // k1 holds 31 of the first 3000 rows; nothing the committer adds matches it.
    EXPECT_GE(*result + 31, low);
    EXPECT_LE(*result + 31, high + 50);  // a commit may land before its count is raised
    EXPECT_EQ((*result + 31 - 3002) % 50, 0u);
    ++consistent;
  }
  stop = true;
  committer.join();
  EXPECT_TRUE(IndexWriter::finish(std::move(writer)));
  EXPECT_EQ(consistent, 20);
}

// The copy is built in the destination itself: an empty folder that is there keeps its inode and mode,
// and no reader sees an index there until the copy is complete. What a copy killed before it was
// published left (the files its managed list names, its hidden meta.json) is cleared by the next one;
// a destination holding anything else is refused and left alone.
TEST_F(CloneIndex, AnEmptyDestinationFolderIsCopiedIntoInPlace) {
  const fs::path destination = dir / "empty";
  fs::create_directory(destination);
  ASSERT_EQ(::chmod(destination.c_str(), 0751), 0);
  struct stat before {};
  ASSERT_EQ(::stat(destination.c_str(), &before), 0);
  const std::string left = "0123456789abcdef0123456789abcdef.term";
  ASSERT_TRUE(plat::write_file(destination / left, "left by a killed copy"));
  ASSERT_TRUE(plat::write_file(destination / ".quarrix-unpublished-meta.json", "{}"));
  ASSERT_TRUE(plat::write_file(destination / ".managed.json", "[\"" + left + "\"]\n"));
  const auto count = clone_index_without_keys(source, destination, "key", {"k1"});
  ASSERT_TRUE(count) << count.error();
  EXPECT_EQ(*count, expected_count({"k1"}));
  struct stat after {};
  ASSERT_EQ(::stat(destination.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_FALSE(fs::exists(destination / left));
  EXPECT_FALSE(fs::exists(destination / ".quarrix-unpublished-meta.json"));
  for (const auto& name : names_in(destination)) EXPECT_FALSE(name.ends_with(".lock")) << name;

  const fs::path mixed = dir / "mixed";
  fs::create_directory(mixed);
  ASSERT_TRUE(plat::write_file(mixed / "notes.txt", "mine"));
  const auto refused = clone_index_without_keys(source, mixed, "key", {"k1"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), plat::errno_text(EEXIST));
  EXPECT_EQ(names_in(mixed), std::set<std::string>{"notes.txt"});
}

}  // namespace
}  // namespace quarrix::client
