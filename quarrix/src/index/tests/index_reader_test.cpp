/*
 * Checks how an index is read back: statistics summed over segments, reloads on demand and after
 * commits, generation numbers and warmers. The tests write segments, publish them with
 * commit_segments and look at the outcome through a Searcher taken from the reader that build()
 * makes. A searcher keeps the segment list it was taken with, so old and new ones are held side by
 * side for comparison. Commit-triggered reloads and the collection of released generations happen
 * in the background, so those checks poll with eventually(). One test runs this binary again as a
 * child process to commit from outside.
 */
#include "quarrix/src/index/index_reader.hpp"

#include <pthread.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "platform/testing/run_process.hpp"
#include "platform/testing/temp_dir.hpp"
#include "quarrix/src/directory/mmap_directory.hpp"
#include "quarrix/src/index/tests/reader_fixture.hpp"
#include "quarrix/src/index/tests/test_segment_writer.hpp"

namespace quarrix::testing {
namespace {

using namespace std::chrono_literals;

// `tokens` becomes the field's token total as given and is not derived from `body_terms`, so a
// test can pick numbers that differ from the postings, such as 10 tokens for three postings. The
// fieldnorms get one byte per document, which ties their length to max_doc.
TestSegment segment_with(std::map<std::string, std::vector<DocId>> body_terms, std::uint32_t max_doc,
                         std::uint64_t tokens) {
  TestSegment s;
  s.max_doc = max_doc;
  s.fields.push_back(TestTermField{kBody, RecordOption::WithFreqs, std::move(body_terms), tokens});
  s.fieldnorms[kBody] = std::vector<std::uint8_t>(max_doc, 1);
  return s;
}

// Keeps the searcher's segment order, so comparing the result checks order as well as membership.
std::vector<SegmentId> ids_of(const Searcher& s) {
  std::vector<SegmentId> out;
  for (const auto& r : s.segment_readers()) out.push_back(r->segment_id());
  return out;
}

// Polls `done` until it holds or a generous bound passes; the bound only keeps a broken build from hanging.
template <typename F>
bool eventually(F done) {
  // 600 rounds of 50 ms bound the wait at about 30 seconds; testing before sleeping means a
  // condition that already holds costs nothing.
  for (int i = 0; i < 600; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  // Catches a change that arrived during the last sleep.
  return done();
}

// A failed build becomes an exception, which gtest reports as a failure of the calling test.
// Warmers come in as weak pointers, so the caller has to keep them alive for as long as they
// should run.
IndexReader build(const Index& index, ReloadMode mode, std::vector<std::weak_ptr<Warmer>> warmers = {},
                  std::size_t warming_threads = 1) {
  auto builder = IndexReaderBuilder::from_index(index);
  builder.reload_mode = mode;
  builder.warmers = std::move(warmers);
  builder.warming_threads = warming_threads;
  auto reader = std::move(builder).try_build();
  if (!reader) throw std::runtime_error(reader.error().text());
  return std::move(*reader);
}

TEST(Searcher, StatisticsSumOverSegments) {
  Index index = ram_index();
  {
    // With no commit yet there is still a searcher, and its sums are zero rather than errors.
    auto empty = build(index, ReloadMode::Manual);
    const Searcher s = empty.searcher();
    EXPECT_TRUE(s.segment_readers().empty());
    EXPECT_TRUE(s.generation().segments().empty());
    EXPECT_EQ(s.total_num_docs(), 0U);
    EXPECT_EQ(*s.total_num_tokens(Field(kBody)), 0U);
    EXPECT_EQ(*s.doc_freq(Term::from_field_text(Field(kBody), "apple")), 0U);
  }
  TestSegment first = segment_with({{"apple", {0, 1}}, {"kiwi", {2}}}, 3, 10);
  // One document of three is deleted and two bits are set, so a set bit stands for a live
  // document: 0b110 drops document 0, which leaves num_docs() at 2.
  first.deletes = TestDeletes{1, 5, deletes_body(3, {0b110})};  // deleted documents still count
  const SegmentMeta a = write_test_segment(index, first);
  const SegmentMeta b = write_test_segment(index, segment_with({{"apple", {0, 4, 5}}}, 6, 20));
  commit_segments(index, {a, b}, 5);

  auto reader = build(index, ReloadMode::Manual);
  const Searcher s = reader.searcher();
  ASSERT_EQ(ids_of(s), (std::vector<SegmentId>{a.id(), b.id()}));
  EXPECT_EQ(s.segment_reader(0).num_docs(), 2U);
  // Sums max_doc, 3 + 6 = 9, although only 2 documents of the first segment are live. The same
  // holds for "apple": 2 + 3 = 5 includes the deleted document 0.
  EXPECT_EQ(s.total_num_docs(), 9U);
  EXPECT_EQ(*s.total_num_tokens(Field(kBody)), 30U);
  EXPECT_EQ(*s.doc_freq(Term::from_field_text(Field(kBody), "apple")), 5U);
  EXPECT_EQ(*s.doc_freq(Term::from_field_text(Field(kBody), "kiwi")), 1U);
  EXPECT_EQ(*s.doc_freq(Term::from_field_text(Field(kBody), "plum")), 0U);
  EXPECT_EQ(*s.doc_freq(Term::from_field_text(Field(kTitle), "apple")), 0U);  // not indexed
  EXPECT_EQ(*s.total_num_tokens(Field(kTitle)), 0U);
  // Each entry pairs a segment id with its delete opstamp, so a segment without deletes has
  // nullopt.
  EXPECT_EQ(s.generation().segments(),
            (GenerationSegments{{a.id(), std::optional<Opstamp>(5)}, {b.id(), std::nullopt}}));
  // Both numbers are positions: segment 1 of the searcher, and document 5 within that segment, the
  // last of its six.
  EXPECT_EQ(s.store_reader(1).get_document_bytes(5)->as_string_view(), "doc 5");
  EXPECT_THROW((void)s.segment_reader(2), std::out_of_range);
}

TEST(IndexReader, ManualReloadAndGenerations) {
  Index index = ram_index();
  const SegmentMeta a = write_test_segment(index, segment_with({{"apple", {0}}}, 1, 1));
  commit_segments(index, {a}, 1);
  auto reader = build(index, ReloadMode::Manual);
  const Searcher first = reader.searcher();
  EXPECT_EQ(first.generation().generation_id(), 0U);

  const SegmentMeta b = write_test_segment(index, segment_with({{"apple", {0}}}, 1, 1));
  commit_segments(index, {a, b}, 2);
  // Gives a background reload time to show up; checking at once would pass even if one were about
  // to happen.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(ids_of(reader.searcher()), std::vector<SegmentId>{a.id()});  // Manual: no change by itself

  ASSERT_TRUE(reader.reload());
  const Searcher second = reader.searcher();
  EXPECT_EQ(second.generation().generation_id(), 1U);
  EXPECT_EQ(ids_of(second), (std::vector<SegmentId>{a.id(), b.id()}));
  EXPECT_EQ(ids_of(first), std::vector<SegmentId>{a.id()});
  // `first` holds generation 0 and `second` holds generation 1, so both count as live.
  EXPECT_EQ(reader.generations().num_live(), 2U);

  // A reload that fails keeps the current searcher and keeps its error.
  Segment broken = index.new_segment().with_max_doc(1);
  // No file was written for this segment, so the commit goes through but opening the segment
  // during the reload fails.
  commit_segments(index, {a, broken.meta()}, 3);
  auto failed = reader.reload();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), QuarrixErrorKind::OpenReadError);
  ASSERT_TRUE(reader.last_reload_error());
  EXPECT_EQ(reader.last_reload_error()->kind(), QuarrixErrorKind::OpenReadError);
  EXPECT_EQ(reader.searcher().generation().generation_id(), 1U);

  commit_segments(index, {b}, 4);
  ASSERT_TRUE(reader.reload());
  // A successful reload clears the error kept from the failed one.
  EXPECT_FALSE(reader.last_reload_error());
  // A failed open takes no id; the next one follows the last searcher made.
  EXPECT_EQ(reader.searcher().generation().generation_id(), 2U);
}

TEST(IndexReader, OnCommitFollowsMetaChanges) {
  Index index = ram_index();
  auto reader = build(index, ReloadMode::OnCommit);
  const Searcher before = reader.searcher();
  const SegmentMeta a = write_test_segment(index, segment_with({{"apple", {0}}}, 1, 1));
  commit_segments(index, {a}, 1);
  // Each poll takes a new searcher, because one already held does not change.
  EXPECT_TRUE(eventually([&] { return reader.searcher().segment_readers().size() == 1; }));
  EXPECT_TRUE(before.segment_readers().empty());
  // The earlier searcher keeps its generation live while it is held.
  EXPECT_TRUE(eventually([&] { return reader.generations().num_live() == 2; }));
}

// Writes a segment and commits it from another process (run by OnCommitSeesAnotherProcessCommit).
TEST(IndexReaderChild, CommitsASegment) {
  // In an ordinary run the variable is unset and the test skips itself; only the parent test sets
  // it.
  const char* dir = std::getenv("QUARRIX_CHILD_INDEX_DIR");
  if (dir == nullptr) GTEST_SKIP() << "runs as the child of another test";
  auto mmap = MmapDirectory::open(dir);
  ASSERT_TRUE(mmap);
  auto managed = ManagedDirectory::wrap(std::make_unique<MmapDirectory>(std::move(*mmap)));
  ASSERT_TRUE(managed);
  SegmentMetaInventory inventory;
  // The parent has already written meta.json, so the child takes the schema from there and its
  // commit replaces the file that the parent's reader follows.
  auto meta = load_index_meta(*managed, inventory);
  ASSERT_TRUE(meta);
  Index index = Index::from_parts(std::move(*managed), *meta, inventory);
  commit_segments(index, {write_test_segment(index, segment_with({{"pear", {0, 1}}}, 2, 2))}, 1);
}

TEST(IndexReader, OnCommitSeesAnotherProcessCommit) {
  plat::testing::TempDir tmp;
  auto mmap = MmapDirectory::open(tmp.path());
  ASSERT_TRUE(mmap);
  Index index = index_over(std::make_unique<MmapDirectory>(std::move(*mmap)));
  auto reader = build(index, ReloadMode::OnCommit);
  ASSERT_TRUE(reader.searcher().segment_readers().empty());

  plat::testing::ProcessOptions options;
  options.env["QUARRIX_CHILD_INDEX_DIR"] = tmp.path().string();
  // On Linux this path names the running executable, so the child is the same test binary, and the
  // filter limits it to the one committing test.
  const auto child = plat::testing::run_process("/proc/self/exe",
                                                {"--gtest_filter=IndexReaderChild.CommitsASegment"}, options);
  // A skipped test also exits with 0, so this alone does not prove a commit; the segment appearing
  // below does.
  ASSERT_EQ(child.status, 0) << child.out << child.err;
  ASSERT_TRUE(eventually([&] { return reader.searcher().segment_readers().size() == 1; }));
  EXPECT_EQ(*reader.searcher().doc_freq(Term::from_field_text(Field(kBody), "pear")), 2U);
}

// Notes each call for later comparison. Calls may come from pool or background threads while the
// test reads, so one mutex covers the three lists and the accessors return copies.
class RecordingWarmer : public Warmer {
 public:
  explicit RecordingWarmer(bool fail = false) : fail_(fail) {}
  Status warm(const Searcher& searcher) override {
    std::lock_guard lock(mutex_);
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    thread_names.push_back(name);
    // Recorded before the possible refusal, so a failing warmer still shows that it was called.
    warmed.push_back(searcher.generation().generation_id());
    if (fail_) return fail(QuarrixError::internal_error("warmer refused"));
    return {};
  }
  void collect(const std::vector<std::shared_ptr<const SearcherGeneration>>& live) override {
    std::lock_guard lock(mutex_);
    // Only the ids are kept: storing the shared pointers would hold the generations alive and
    // change what later collections report.
    std::vector<std::uint64_t> ids;
    for (const auto& g : live) ids.push_back(g->generation_id());
    collected.push_back(ids);
  }
  std::vector<std::uint64_t> warmed_ids() {
    std::lock_guard lock(mutex_);
    return warmed;
  }
  std::vector<std::vector<std::uint64_t>> collected_lists() {
    std::lock_guard lock(mutex_);
    return collected;
  }
  std::vector<std::string> names() {
    std::lock_guard lock(mutex_);
    return thread_names;
  }

 private:
  bool fail_;
  std::mutex mutex_;
  std::vector<std::uint64_t> warmed;
  std::vector<std::vector<std::uint64_t>> collected;
  std::vector<std::string> thread_names;
};

TEST(IndexReader, WarmersPrepareAndCollectGenerations) {
  Index index = ram_index();
  auto one = std::make_shared<RecordingWarmer>();
  auto two = std::make_shared<RecordingWarmer>();
  auto dropped = std::make_shared<RecordingWarmer>();
  auto reader = build(index, ReloadMode::Manual, {one, two, dropped}, 4);
  // The first searcher is warmed as part of the build, so generation 0 is recorded by the time
  // build() returns.
  EXPECT_EQ(one->warmed_ids(), std::vector<std::uint64_t>{0});
  EXPECT_EQ(dropped->warmed_ids(), std::vector<std::uint64_t>{0});
  // rfind from position 0 matches only at the start, which makes this a prefix test on the thread
  // name.
  EXPECT_EQ(one->names()[0].rfind("quarrix-warm-", 0), 0U) << one->names()[0];  // pooled: three warmers

  // The reader must not own its warmers: once the test drops its pointer the object is gone, and
  // the reload warms generation 1 with the remaining two.
  std::weak_ptr<RecordingWarmer> gone = dropped;
  dropped.reset();
  ASSERT_TRUE(reader.reload());
  EXPECT_EQ(one->warmed_ids(), (std::vector<std::uint64_t>{0, 1}));
  EXPECT_EQ(gone.lock(), nullptr);

  // Generation 0 is no longer held: the collector reports the live ones.
  EXPECT_TRUE(eventually([&] { return !one->collected_lists().empty(); }));
  // No searcher of generation 0 is held here, so after the reload the first report lists
  // generation 1 alone.
  EXPECT_EQ(one->collected_lists().front(), std::vector<std::uint64_t>{1});
  EXPECT_EQ(two->collected_lists().front(), std::vector<std::uint64_t>{1});
}

TEST(IndexReader, SingleWarmerRunsOnTheCallingThreadAndCanFail) {
  Index index = ram_index();
  auto warmer = std::make_shared<RecordingWarmer>();
  auto reader = build(index, ReloadMode::Manual, {warmer}, 4);
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof(name));
  // One warmer does not start a pool even with four threads allowed, so the recorded name is the
  // caller's own.
  EXPECT_EQ(warmer->names(), std::vector<std::string>{name});

  auto refusing = std::make_shared<RecordingWarmer>(true);
  auto builder = IndexReaderBuilder::from_index(index);
  builder.warmers = {refusing};
  // A refusing warmer makes the whole build fail, and its error message comes through unchanged.
  auto failed = std::move(builder).try_build();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "warmer refused");
}

}  // namespace
}  // namespace quarrix::testing
