#include "quarrix/src/indexer/index_writer.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>

#include "quarrix/src/indexer/tests/writer_fixture.hpp"

namespace quarrix {
namespace {

namespace fs = std::filesystem;
using testing::add_test_doc;
using testing::count_body_word;
using testing::create_test_index;
using testing::delete_key;
using testing::delete_tag;
using testing::visible_keys;

class IndexWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() /
              ("quarrix-writer-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(folder_);
    fs::create_directories(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }

  fs::path folder_;
};

TEST_F(IndexWriterTest, SecondWriterIsRefusedUntilTheFirstEnds) {
  Index index = create_test_index(folder_);
  auto first = IndexWriter::create(index);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_TRUE(fs::exists(folder_ / ".quarrix-writer.lock"));

  auto second = IndexWriter::create(testing::open_test_index(folder_));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind(), QuarrixErrorKind::LockFailure);
  EXPECT_NE(second.error().message().find("there is already an `IndexWriter` working"), std::string::npos);
  // The refused writer left the first one's lock alone.
  EXPECT_TRUE(fs::exists(folder_ / ".quarrix-writer.lock"));

  ASSERT_TRUE(IndexWriter::finish(std::move(*first)));

  // Releasing without finish frees the lock as well.
  {
    auto third = IndexWriter::create(index);
    ASSERT_TRUE(third) << third.error().text();
  }
  EXPECT_TRUE(IndexWriter::create(index));
}

// Random adds, deletes by tag or key and commits from several worker threads (one segment per worker and
// commit, so that the merge policy sees many of them), checked against a model of the alive keys after
// every commit.
TEST_F(IndexWriterTest, CommittedDocumentsFollowTheModel) {
  Index index = create_test_index(folder_);
  IndexWriterOptions options;
  options.num_threads = 3;
  auto writer = IndexWriter::create(index, options);
  ASSERT_TRUE(writer) << writer.error().text();

  std::mt19937_64 rng(21);
  std::map<std::uint64_t, std::uint64_t> alive;  // key -> tag
  std::uint64_t next_key = 0;
  for (int round = 0; round < 12; ++round) {
    const int ops = 20 + static_cast<int>(rng() % 60);
    for (int i = 0; i < ops; ++i) {
      const auto pick = rng() % 10;
      if (pick < 7) {
        const std::uint64_t tag = rng() % 9;
        add_test_doc(**writer, next_key, tag, "word" + std::to_string(tag) + " common");
        alive[next_key++] = tag;
      } else if (pick < 8) {
        const std::uint64_t tag = rng() % 9;
        delete_tag(**writer, tag);
        std::erase_if(alive, [&](const auto& kv) { return kv.second == tag; });
      } else if (next_key > 0) {
        const std::uint64_t key = rng() % next_key;
        delete_key(**writer, key);
        alive.erase(key);
      }
    }
    auto committed = (*writer)->commit();
    ASSERT_TRUE(committed) << committed.error().text();

    std::set<std::uint64_t> expected;
    for (const auto& [key, tag] : alive) expected.insert(key);
    ASSERT_EQ(visible_keys(folder_, next_key), expected) << "after commit " << round;
    EXPECT_EQ(count_body_word(folder_, "common"), alive.size());
  }
  ASSERT_TRUE(IndexWriter::finish(std::move(*writer)));

  // A new writer starts from the committed state; a delete reaches only older documents.
  auto again = IndexWriter::create(testing::open_test_index(folder_));
  ASSERT_TRUE(again) << again.error().text();
  const std::uint64_t before = next_key;
  add_test_doc(**again, before, 100, "late");
  delete_tag(**again, 100);
  add_test_doc(**again, before + 1, 100, "later");
  ASSERT_TRUE((*again)->commit());
  std::set<std::uint64_t> expected;
  for (const auto& [key, tag] : alive) expected.insert(key);
  expected.insert(before + 1);
  EXPECT_EQ(visible_keys(folder_, before + 2), expected);
  ASSERT_TRUE(IndexWriter::finish(std::move(*again)));
}

TEST_F(IndexWriterTest, DeletesOfReplacedFilesAreCollected) {
  Index index = create_test_index(folder_);
  auto writer = IndexWriter::create(index);
  ASSERT_TRUE(writer);
  for (std::uint64_t k = 0; k < 10; ++k) add_test_doc(**writer, k, k, "x");
  ASSERT_TRUE((*writer)->commit());
  const auto del_files = [&] {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(folder_)) {
      if (e.path().extension() == ".del") out.insert(e.path().filename().string());
    }
    return out;
  };
  EXPECT_TRUE(del_files().empty());
  const Opstamp first = delete_key(**writer, 1);
  auto c1 = (*writer)->commit();
  ASSERT_TRUE(c1);
  auto files = del_files();
  ASSERT_EQ(files.size(), 1U);
  EXPECT_NE(files.begin()->find("." + std::to_string(*c1) + ".del"), std::string::npos) << *files.begin();
  (void)first;
  delete_key(**writer, 2);
  auto c2 = (*writer)->commit();
  ASSERT_TRUE(c2);
  files = del_files();
  ASSERT_EQ(files.size(), 1U) << "the delete file of the earlier commit stays";
  EXPECT_NE(files.begin()->find("." + std::to_string(*c2) + ".del"), std::string::npos);
  // A commit that deletes nothing new writes no delete file (the key and the query match nothing).
  ASSERT_TRUE(testing::delete_body_word(**writer, "absent"));
  delete_key(**writer, 999);
  ASSERT_TRUE((*writer)->commit());
  EXPECT_EQ(del_files(), files);
  EXPECT_EQ(visible_keys(folder_, 10), (std::set<std::uint64_t>{0, 3, 4, 5, 6, 7, 8, 9}));

  // Deleting through a query reaches the older documents only.
  add_test_doc(**writer, 10, 10, "y");
  ASSERT_TRUE(testing::delete_body_word(**writer, "x"));
  add_test_doc(**writer, 11, 11, "x");
  ASSERT_TRUE((*writer)->commit());
  EXPECT_EQ(visible_keys(folder_, 12), (std::set<std::uint64_t>{10, 11}));
  ASSERT_TRUE(IndexWriter::finish(std::move(*writer)));
}

// A commit whose meta.json cannot be written fails, and the segments it would have committed stay
// uncommitted: nothing publishes them under the previous commit.
TEST_F(IndexWriterTest, FailedMetaSaveIsReportedAndNotPublished) {
  Index index = create_test_index(folder_);
  auto writer = IndexWriter::create(index);
  ASSERT_TRUE(writer);
  add_test_doc(**writer, 0, 0, "kept");
  ASSERT_TRUE((*writer)->commit());
  const fs::path meta = folder_ / "meta.json";
  std::string saved;
  {
    std::ifstream in(meta, std::ios::binary);
    saved.assign(std::istreambuf_iterator<char>(in), {});
  }
  add_test_doc(**writer, 1, 1, "lost");
  // meta.json replaced by a non-empty folder: the atomic replacement fails.
  fs::remove(meta);
  fs::create_directories(meta / "blocker");
  auto failed = (*writer)->commit();
  EXPECT_FALSE(failed);
  EXPECT_EQ((*writer)->segment_updater().committed_metas().size(), 1U);
  EXPECT_EQ((*writer)->segment_updater().uncommitted_metas().size(), 1U);
  fs::remove_all(meta);
  {
    std::ofstream out(meta, std::ios::binary);
    out << saved;
  }
  EXPECT_EQ(visible_keys(folder_, 2), (std::set<std::uint64_t>{0}));
  // The next commit that succeeds carries the document.
  ASSERT_TRUE((*writer)->commit());
  EXPECT_EQ(visible_keys(folder_, 2), (std::set<std::uint64_t>{0, 1}));
  ASSERT_TRUE(IndexWriter::finish(std::move(*writer)));
}

// A merge policy that merges as soon as two segments of a kind exist.
std::shared_ptr<const MergePolicy> eager_merges() {
  auto policy = std::make_shared<LogMergePolicy>();
  policy->min_num_segments = 2;
  return policy;
}

// Merges of committed and uncommitted segments run while documents are added, deleted and committed;
// every commit still shows the model, and once the merges end the index holds fewer segments and only
// the files of its segments.
TEST_F(IndexWriterTest, MergesKeepCommittedDocuments) {
  Index index = create_test_index(folder_);
  IndexWriterOptions options;
  options.num_threads = 2;
  auto writer = IndexWriter::create(index, options);
  ASSERT_TRUE(writer) << writer.error().text();
  (*writer)->set_merge_policy(eager_merges());

  std::mt19937_64 rng(7);
  std::map<std::uint64_t, std::uint64_t> alive;
  std::uint64_t next_key = 0;
  for (int round = 0; round < 15; ++round) {
    for (int i = 0; i < 50; ++i) {
      const std::uint64_t tag = rng() % 40;
      add_test_doc(**writer, next_key, tag, "body" + std::to_string(tag % 3));
      alive[next_key++] = tag;
    }
    for (int i = 0; i < 3 && next_key > 0; ++i) {
      const std::uint64_t key = rng() % next_key;
      delete_key(**writer, key);
      alive.erase(key);
    }
    if (round % 4 == 3) {
      const std::uint64_t tag = rng() % 40;
      delete_tag(**writer, tag);
      std::erase_if(alive, [&](const auto& kv) { return kv.second == tag; });
    }
    auto committed = (*writer)->commit();
    ASSERT_TRUE(committed) << committed.error().text();
    std::set<std::uint64_t> expected;
    for (const auto& [key, tag] : alive) expected.insert(key);
    ASSERT_EQ(visible_keys(folder_, next_key), expected) << "after commit " << round;
  }
  ASSERT_TRUE(IndexWriter::finish(std::move(*writer)));

  std::set<std::uint64_t> expected;
  for (const auto& [key, tag] : alive) expected.insert(key);
  EXPECT_EQ(visible_keys(folder_, next_key), expected);
  std::uint64_t body0 = 0;
  for (const auto& [key, tag] : alive) body0 += tag % 3 == 0 ? 1 : 0;
  EXPECT_EQ(count_body_word(folder_, "body0"), body0);

  auto segments = testing::open_test_index(folder_).searchable_segments();
  ASSERT_TRUE(segments);
  EXPECT_LE(segments->size(), 2U);
  std::size_t store_files = 0;
  for (const auto& e : fs::directory_iterator(folder_)) store_files += e.path().extension() == ".store" ? 1 : 0;
  EXPECT_EQ(store_files, segments->size()) << "merged-away segments are collected";
}

// A committed segment whose store blocks were damaged on disk, merged by the writer's own policy: the
// merge, which would copy those blocks as they are, fails, and both of its sources stay committed with
// their files, every key still visible.
TEST_F(IndexWriterTest, AMergeThatFindsDamageLeavesItsSourcesInPlace) {
  Index index = create_test_index(folder_);
  IndexWriterOptions options;
  options.num_threads = 1;
  auto writer = IndexWriter::create(index, options);
  ASSERT_TRUE(writer) << writer.error().text();
  (*writer)->set_merge_policy(std::make_shared<NoMergePolicy>());
  std::mt19937_64 rng(3);
  const auto add_long_docs = [&](std::uint64_t first) {
    for (std::uint64_t key = first; key < first + 60; ++key) {
      std::string body;
      while (body.size() < 2500) body += "w" + std::to_string(rng() % 5000) + " ";
      add_test_doc(**writer, key, key % 7, body);
    }
  };
  add_long_docs(0);
  ASSERT_TRUE((*writer)->commit());
  auto first = testing::open_test_index(folder_).searchable_segments();
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 1U);
  const fs::path store = folder_ / (*first)[0].component_path(SegmentComponent::Store);
  {
    std::fstream file(store, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(static_cast<std::streamoff>(fs::file_size(store) / 3));
    file.put('\x5A').put('\x5A').put('\x5A').put('\x5A');
  }

  (*writer)->set_merge_policy(eager_merges());
  add_long_docs(60);
  ASSERT_TRUE((*writer)->commit());
  ASSERT_TRUE(IndexWriter::finish(std::move(*writer)));  // waits for the merge

  auto segments = testing::open_test_index(folder_).searchable_segments();
  ASSERT_TRUE(segments);
  EXPECT_EQ(segments->size(), 2U) << "the failed merge replaced its sources";
  EXPECT_TRUE(fs::exists(store));
  std::set<std::uint64_t> all;
  for (std::uint64_t key = 0; key < 120; ++key) all.insert(key);
  EXPECT_EQ(visible_keys(folder_, 120), all);
}

// A writer process killed at any moment of its commits and merges leaves the last committed state
// readable: round r adds 40 documents tagged r and deletes those of round r - 2.
TEST_F(IndexWriterTest, KilledWriterLeavesLastCommitReadable) {
  create_test_index(folder_);
  constexpr std::uint64_t kPerRound = 40;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    Index index = testing::open_test_index(folder_);
    auto writer = IndexWriter::create(index);
    if (!writer) ::_exit(2);
    (*writer)->set_merge_policy(eager_merges());
    for (std::uint64_t round = 0;; ++round) {
      for (std::uint64_t k = 0; k < kPerRound; ++k) add_test_doc(**writer, round * kPerRound + k, round, "w");
      if (round > 1) delete_tag(**writer, round - 2);
      if (!(*writer)->commit()) ::_exit(3);
    }
  }
  ::usleep(1'500'000);
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status)) << "child ended early with " << WEXITSTATUS(status);

  std::set<std::uint64_t> keys = visible_keys(folder_, 40'000);
  if (!keys.empty()) {
    const std::uint64_t last = *keys.rbegin() / kPerRound;
    std::set<std::uint64_t> expected;
    for (std::uint64_t r = last > 0 ? last - 1 : 0; r <= last; ++r) {
      for (std::uint64_t k = 0; k < kPerRound; ++k) expected.insert(r * kPerRound + k);
    }
    EXPECT_EQ(keys, expected);
  }
  // The lock of the dead writer is not in the way of a new one, which finds the same state.
  auto writer = IndexWriter::create(testing::open_test_index(folder_));
  ASSERT_TRUE(writer) << writer.error().text();
  ASSERT_TRUE((*writer)->commit());
  EXPECT_EQ(visible_keys(folder_, 40'000), keys);
  ASSERT_TRUE(IndexWriter::finish(std::move(*writer)));
}

}  // namespace
}  // namespace quarrix
