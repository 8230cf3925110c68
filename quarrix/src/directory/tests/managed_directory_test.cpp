/*
 * Tests the wrapper that lists files written through it in ".managed.json", except names starting
 * with a dot, and adds a footer to those written with open_write. Where a RamDirectory lies
 * beneath, the test keeps its own object on the same shared map and can look at the stored bytes
 * directly. CountingDirectory goes in between where the number of writes and syncs matters. The
 * list's encoding is tested separately, and the last test uses a real folder with several threads.
 */
#include "quarrix/src/directory/managed_directory.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "platform/testing/temp_dir.hpp"
#include "quarrix/src/directory/managed_paths_file.hpp"
#include "quarrix/src/directory/mmap_directory.hpp"
#include "quarrix/src/directory/ram_directory.hpp"
#include "quarrix/src/directory/tests/ram_backed_directory.hpp"

namespace quarrix {
namespace {

// A RAM directory that counts syncs and atomic writes.
class CountingDirectory final : public test_support::RamBackedDirectory {
 public:
  // Held through a shared pointer by a directory and its clones, so calls on a clone count too and
  // const methods can raise the numbers.
  struct Counts {
    std::atomic<int> syncs{0};
    std::atomic<int> writes{0};
  };
  explicit CountingDirectory(RamDirectory ram, std::shared_ptr<Counts> counts = std::make_shared<Counts>())
      : RamBackedDirectory(std::move(ram)), counts_(std::move(counts)) {}
  Counts& counts() const { return *counts_; }

  std::unique_ptr<Directory> box_clone() const override { return std::make_unique<CountingDirectory>(ram_, counts_); }
  std::string debug_text() const override { return ram_.debug_text(); }
  IoStatus atomic_write(const std::filesystem::path& p, ByteSpan data) const override {
    ++counts_->writes;
    return ram_.atomic_write(p, data);
  }
  IoStatus sync_directory() const override {
    ++counts_->syncs;
    return {};
  }

 private:
  std::shared_ptr<Counts> counts_;
};

// Reads the list from the RAM directory itself, so it shows what was saved, not what the wrapper
// holds in memory.
std::string managed_json(const RamDirectory& ram) {
  auto bytes = ram.atomic_read(".managed.json");
  if (!bytes) return "<missing>";
  return std::string(bytes->begin(), bytes->end());
}

TEST(ManagedDirectory, RegistersNewPathsAndSyncsOnce) {
  RamDirectory ram;
  auto counting = std::make_unique<CountingDirectory>(ram);
  // Taken before the pointer is moved away; the reference stays valid as long as a directory
  // holding the counts is alive.
  CountingDirectory::Counts& counts = counting->counts();
  auto managed = ManagedDirectory::wrap(std::move(counting));
  ASSERT_TRUE(managed);
  EXPECT_EQ(managed_json(ram), "<missing>");

  auto w = managed->open_write("00000000000000000000000000000001.idx");
  ASSERT_TRUE(w);
  EXPECT_EQ(managed_json(ram), "[\"00000000000000000000000000000001.idx\"]\n");
  // The one sync comes with the list's first save; the rewrite for meta.json below adds none.
  EXPECT_EQ(counts.syncs.load(), 1);

  ASSERT_TRUE(managed->atomic_write("meta.json", as_bytes_of("{}")));
  EXPECT_EQ(managed_json(ram), "[\"00000000000000000000000000000001.idx\",\"meta.json\"]\n");
  EXPECT_EQ(counts.syncs.load(), 1);
  const int writes = counts.writes.load();
  ASSERT_TRUE(managed->atomic_write("./meta.json/", as_bytes_of("{}")));  // '.' at the start: not recorded
  ASSERT_TRUE(managed->atomic_write("meta.json", as_bytes_of("{}")));     // already managed
  EXPECT_EQ(counts.writes.load(), writes + 2);                            // only the two file writes
  ASSERT_TRUE(managed->open_write(".quarrix-writer.lock"));
  EXPECT_EQ(managed->meta_informations()->data.managed_paths.size(), 2u);

  ASSERT_TRUE(managed->delete_file("meta.json"));
  // Deleting a file through the wrapper leaves its name in the list, which is why meta.json also
  // appears in the debug text below.
  EXPECT_NE(managed_json(ram).find("meta.json"), std::string::npos);

  auto again = managed->open_write("late.pos");
  ASSERT_TRUE(again);
  auto dup = managed->open_write("late.pos");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().kind(), OpenWriteError::Kind::FileAlreadyExists);
  EXPECT_NE(managed_json(ram).find("late.pos"), std::string::npos);
  // The names are expected in sorted order although the set is unordered.
  EXPECT_EQ(managed->debug_text(),
            "ManagedDirectory { directory: RamDirectory, meta_informations: RwLock { data: MetaInformation { "
            "managed_paths: {\"00000000000000000000000000000001.idx\", \"late.pos\", \"meta.json\"} }, poisoned: "
            "false } }");
}

TEST(ManagedDirectory, FooterRoundTripAndUnfinishedFiles) {
  RamDirectory ram;
  auto managed = *ManagedDirectory::wrap(ram.box_clone());
  {
    auto w = *managed.open_write("a.term");
    ASSERT_TRUE(w.write_all(std::string(10000, 'q')));
    ASSERT_TRUE(w.terminate());
  }
  auto body = managed.open_read("a.term");
  ASSERT_TRUE(body);
  EXPECT_EQ(body->len(), 10000u);
  // With ten checksum digits in place of "0" the record has 77 - 1 + 10 = 86 bytes; its length and
  // the magic number add 8.
  EXPECT_EQ(ram.open_read("a.term")->len(), 10000u + 86 + 8);  // a 10-digit checksum in the record
  auto handle = managed.get_file_handle("a.term");
  ASSERT_TRUE(handle);
  EXPECT_EQ((*handle)->len(), 10000u);
  // atomic_read returns the file as stored, footer included, unlike the two reads above.
  EXPECT_EQ(managed.atomic_read("a.term")->size(), ram.open_read("a.term")->len());

  { auto unfinished = *managed.open_write("b.term"); ASSERT_TRUE(unfinished.write_all("partial")); }
  // Its handle was dropped without terminate, so the file has no footer and is refused instead of
  // being read as a short body.
  auto refused = managed.open_read("b.term");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), OpenReadError::Kind::IoError);

  // A clone shares the managed set.
  auto clone = managed.box_clone();
  ASSERT_TRUE(clone->atomic_write("c.json", as_bytes_of("x")));
  EXPECT_EQ(managed.meta_informations()->data.managed_paths.count("c.json"), 1u);
}

TEST(ManagedDirectory, LoadsExistingList) {
  RamDirectory ram;
  // After both levels of escaping the third name is b\c, which becomes b/c. d/./e becomes d/e and
  // the repeated a.idx counts once, which leaves three names.
  ASSERT_TRUE(ram.atomic_write(".managed.json", as_bytes_of(" [\"a.idx\",\"a.idx\", \"b\\\\c\", \"d/./e\"] \n")));
  auto managed = ManagedDirectory::wrap(ram.box_clone());
  ASSERT_TRUE(managed);
  const auto& paths = managed->meta_informations()->data.managed_paths;
  EXPECT_EQ(paths, (std::unordered_set<std::string>{"a.idx", "b/c", "d/e"}));
  ASSERT_TRUE(managed->atomic_write("b/c", as_bytes_of("same file")));
  // Still three, since "b/c" is the entry loaded as b\c.
  EXPECT_EQ(paths.size(), 3u);
}

TEST(ManagedPathsFile, DecodeCases) {
  EXPECT_TRUE(decode_managed_paths("[]")->empty());
  // A byte that is not UTF-8 is read as U+FFFD, whereas the next test has the writing of such a
  // name refused.
  EXPECT_EQ(*decode_managed_paths("[\"x\xff\"]"), (std::set<std::string>{"x\xEF\xBF\xBD"}));
  struct Bad {
    std::string bytes;
    std::string text;
  };
  // Names that lead out of the folder count as corrupt data, just like text that is no array of
  // strings.
  const Bad cases[] = {
      {"", "Data corrupted: 'Data corruption (in file `\".managed.json\"`): Managed file cannot be deserialized: "
           "Error(\"EOF while parsing a value\", line: 1, column: 0). .'"},
      {"{}", "Managed file cannot be deserialized: Error(\"invalid type: map, expected a sequence\""},
      {"7", "invalid type: integer `7`, expected a sequence"},
      {"[1]", "invalid type: integer `1`, expected path string"},
      {"[\"a\"] x", "trailing characters"},
      {"[\"../outside\"]", "Managed file names a path outside the index directory: \"../outside\""},
      {"[\"/etc/passwd\"]", "outside the index directory"},
      {"[\"a/../../b\"]", "outside the index directory"},
  };
  for (const auto& c : cases) {
    auto r = decode_managed_paths(c.bytes);
    ASSERT_FALSE(r) << c.bytes;
    EXPECT_EQ(r.error().kind(), QuarrixErrorKind::DataCorruption);
    EXPECT_NE(r.error().text().find(c.text), std::string::npos) << r.error().text();
  }
}

TEST(ManagedPathsFile, EncodeRefusesNonUtf8) {
  EXPECT_EQ(*encode_managed_paths({}), "[]\n");
  EXPECT_EQ(*encode_managed_paths({"a\"b"}), "[\"a\\\"b\"]\n");
  auto bad = encode_managed_paths({"\xff"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "path contains invalid UTF-8 characters");
  EXPECT_EQ(bad.error().kind(), IoErrorKind::InvalidData);

  RamDirectory ram;
  auto managed = *ManagedDirectory::wrap(ram.box_clone());
  auto refused = managed.open_write("\xff.idx");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), OpenWriteError::Kind::IoError);
  // The list could not be saved, and no file was created under the name.
  EXPECT_FALSE(*ram.exists("\xff.idx"));
  EXPECT_FALSE(managed.atomic_write("ok.json", as_bytes_of("x")));  // every save fails while it is listed
}

TEST(ManagedDirectory, BatchRegistrationWritesTheListOnceOrKeepsNothing) {
  RamDirectory ram;
  auto counting = std::make_unique<CountingDirectory>(ram);
  CountingDirectory::Counts& counts = counting->counts();
  auto managed = *ManagedDirectory::wrap(std::move(counting));
  const std::vector<std::filesystem::path> segment = {"a.idx", "a.pos", ".hidden", "a.term"};
  // Of the four names .hidden is left out for its leading dot; the other three go into one write
  // of the list.
  ASSERT_TRUE(managed.register_managed_files(segment));
  EXPECT_EQ(managed_json(ram), "[\"a.idx\",\"a.pos\",\"a.term\"]\n");
  EXPECT_EQ(counts.writes.load(), 1);
  EXPECT_EQ(counts.syncs.load(), 1);  // the list's first appearance
  // Registering created no file, or this open would be refused because the name already exists.
  ASSERT_TRUE(managed.open_write("a.pos"));  // already listed: no rewrite
  ASSERT_TRUE(managed.register_managed_files(segment));
  EXPECT_EQ(counts.writes.load(), 1);

  // A batch whose list cannot be written keeps none of its paths, so later saves still succeed.
  const std::vector<std::filesystem::path> bad = {"b.idx", "\xff.idx"};
  EXPECT_FALSE(managed.register_managed_files(bad));
  ASSERT_TRUE(managed.atomic_write("ok.json", as_bytes_of("x")));
  // b.idx is absent although its own name could be written: it was dropped with the rest of its
  // batch.
  EXPECT_EQ(managed_json(ram), "[\"a.idx\",\"a.pos\",\"a.term\",\"ok.json\"]\n");
}

TEST(ManagedDirectory, ConcurrentRegistrationsAllSaved) {
  plat::testing::TempDir tmp;
  auto mmap = MmapDirectory::open(tmp.path());
  ASSERT_TRUE(mmap);
  auto managed = *ManagedDirectory::wrap(mmap->box_clone());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // The 40 names all differ, so each open is a registration of its own. A failing ASSERT ends
      // only this thread's loop.
      for (int i = 0; i < 10; ++i) ASSERT_TRUE(managed.open_write("f" + std::to_string(t) + "_" + std::to_string(i)));
    });
  }
  for (auto& th : threads) th.join();
  // Loaded afresh from disk: had one thread's save replaced the list without another's names,
  // fewer than 40 could come back.
  auto reloaded = ManagedDirectory::wrap(mmap->box_clone());
  ASSERT_TRUE(reloaded);
  EXPECT_EQ(reloaded->meta_informations()->data.managed_paths.size(), 40u);
}

}  // namespace
}  // namespace quarrix
