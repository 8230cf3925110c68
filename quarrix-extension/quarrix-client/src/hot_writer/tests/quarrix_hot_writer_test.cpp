// The hot writer: creation on a folder and in memory, writes, commits, release and the folder's lock.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>

#include "platform/arrow/builders.hpp"
#include "platform/fs/files.hpp"
#include "platform/testing/temp_dir.hpp"
#include "quarrix-extension/quarrix-client/src/hot_writer/hot_writer_index.hpp"
#include "quarrix-extension/quarrix-client/src/hot_writer/quarrix_hot_writer.hpp"
#include "quarrix-extension/quarrix-client/src/hot_writer/tests/duckdb_arrow.hpp"
#include "quarrix/src/directory/mmap_directory.hpp"
#include "quarrix/src/directory/ram_directory.hpp"
#include "quarrix/src/fieldnorm/fieldnorm_reader.hpp"
#include "quarrix/src/index/index_reader.hpp"
#include "quarrix/src/index/meta_file.hpp"
#include "quarrix/src/indexer/index_writer.hpp"
#include "quarrix/src/indexer/segment_updater.hpp"
#include "quarrix/src/schema/stored_document.hpp"
#include "quarrix/src/store/store_reader.hpp"
#include "quarrix/src/schema/term.hpp"
#include "quarrix/src/schema/value_json_text.hpp"

namespace quarrix::client {
namespace {

namespace arrow = plat::arrow;
namespace fs = std::filesystem;
using plat::testing::TempDir;

HotWriterConfig text_config(std::vector<std::string> text_fields = {"body"}) {
  HotWriterConfig config;
  config.text_fields = std::move(text_fields);
  config.arena_bytes = 15'000'000;
  return config;
}

// Rows `first` .. `first + count - 1` of a small table made with our own builders: `id` "id-<n>",
// `body` text (null on every third row) and `n` the row number.
arrow::RecordBatchPtr rows(std::int64_t first, std::int64_t count) {
  arrow::StringBuilder id;
  arrow::StringBuilder body;
  arrow::NumericBuilder<std::int64_t> n(arrow::int64());
  for (std::int64_t r = first; r < first + count; ++r) {
    id.append("id-" + std::to_string(r));
    if (r % 3 == 0) {
      body.append_null();
    } else {
      body.append("the quick fox number " + std::to_string(r % 7));
    }
    n.append(r);
  }
  auto schema = arrow::make_schema(
      {arrow::Field("id", arrow::utf8()), arrow::Field("body", arrow::utf8()), arrow::Field("n", arrow::int64())});
  return arrow::RecordBatch::make(schema, {id.finish().value(), body.finish().value(), n.finish().value()}).value();
}

const arrow::Schema& rows_schema() {
  static const arrow::SchemaPtr schema = rows(0, 1)->schema();
  return *schema;
}

IndexMeta meta_of(const Index& index) {
  auto meta = load_index_meta(index.directory(), SegmentMetaInventory());
  if (!meta) throw std::runtime_error(meta.error().text());
  return *meta;
}

IndexMeta meta_in(const fs::path& folder) {
  auto index = open_existing_index(std::make_unique<MmapDirectory>(MmapDirectory::open(folder).value()));
  if (!index) throw std::runtime_error(index.error().text());
  return meta_of(*index);
}

std::uint64_t raw_count(const Index& index, const std::string& field, const std::string& text) {
  auto reader = index.reader().value();
  const Searcher searcher = reader.searcher();
  return searcher.doc_freq(Term::from_field_text(*index.schema().get_field(field), text)).value();
}

TEST(HotWriter, CommitsAppendOneSegmentEach) {
  TempDir dir;
  for (const bool in_memory : {false, true}) {
    auto writer = in_memory ? QuarrixHotWriter::create_in_memory(rows_schema(), text_config())
                            : QuarrixHotWriter::create_in_dir(dir / "index", rows_schema(), text_config());
    ASSERT_TRUE(writer) << writer.error().text();
    QuarrixHotWriter& hot = **writer;
    // Right after creation: nothing to commit, meta.json as created.
    EXPECT_TRUE(hot.commit().value().empty());
    EXPECT_TRUE(meta_of(hot.index()).segments.empty());

    // A payload given by an earlier commit of another writer is kept, and the opstamp stays.
    IndexMeta with_payload = meta_of(hot.index());
    with_payload.payload = "kept";
    ASSERT_TRUE(save_index_meta(with_payload, hot.index().directory()));

    std::vector<std::string> ids;
    for (const std::int64_t batch_rows : {3, 1000, 2500}) {
      ASSERT_TRUE(hot.write(*rows(0, batch_rows)));
      ASSERT_TRUE(hot.write(*rows(batch_rows, 5)));
      EXPECT_EQ(hot.pending_docs(), static_cast<std::uint64_t>(batch_rows + 5));
      auto committed = hot.commit();
      ASSERT_TRUE(committed) << committed.error().text();
      ASSERT_EQ(committed->size(), 1u);
      EXPECT_EQ(committed->front().max_doc(), batch_rows + 5);
      EXPECT_EQ(hot.pending_docs(), 0u);
      EXPECT_TRUE(hot.commit().value().empty());
      ids.push_back(committed->front().id().uuid_string());
    }
    const IndexMeta meta = meta_of(hot.index());
    ASSERT_EQ(meta.segments.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(meta.segments[i].id().uuid_string(), ids[i]);
    EXPECT_EQ(meta.opstamp, 0u);
    EXPECT_EQ(meta.payload, "kept");
    EXPECT_EQ(raw_count(hot.index(), "id", "id-2"), 3u);
    EXPECT_EQ(raw_count(hot.index(), "id", "id-1004"), 2u);
    EXPECT_EQ(raw_count(hot.index(), "id", "id-2502"), 1u);
  }
}

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> out;
  for (const auto& entry : fs::directory_iterator(folder)) out.insert(entry.path().filename().string());
  return out;
}

// Documents a reader opened afresh on the folder sees.
std::uint64_t visible_docs(const fs::path& folder) {
  auto index = open_existing_index(std::make_unique<MmapDirectory>(MmapDirectory::open(folder).value()));
  if (!index) throw std::runtime_error(index.error().text());
  return index->reader().value().searcher().total_num_docs();
}

// Writes batches until the open segment has reached its budget `fills` times, each time sealed by the
// write that filled it (no segment is open afterwards); returns the rows written.
std::int64_t fill_arena(QuarrixHotWriter& hot, std::int64_t first, std::size_t fills) {
  std::size_t sealed = 0;
  std::int64_t written = 0;
  while (sealed < fills) {
    if (!hot.write(*rows(first + written, 4096))) throw std::runtime_error("write failed");
    written += 4096;
    EXPECT_LT(hot.memory_usage(), hot.config().arena_bytes);
    if (hot.memory_usage() == 0) ++sealed;
    if (written > 4'000'000) throw std::runtime_error("the budget was never reached");
  }
  return written;
}

// The files of the folder that belong to no segment meta.json names.
std::set<std::string> unnamed_files(const fs::path& folder) {
  std::set<std::string> ids;
  for (const SegmentMeta& segment : meta_in(folder).segments) ids.insert(segment.id().uuid_string());
  std::set<std::string> out;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with('.') || name == "meta.json" || ids.contains(name.substr(0, 32))) continue;
    out.insert(name);
  }
  return out;
}

// A segment that reaches its budget is finished into its files by the write that filled it, without
// moving the last commit time, and stays invisible: the commit publishes it with the rows written after
// it in one meta.json, and a release without commit drops them all with their files.
TEST(HotWriter, FullSegmentsWaitForTheCommit) {
  for (const bool commit : {true, false}) {
    SCOPED_TRACE(commit ? "commit" : "release");
    TempDir dir;
    const fs::path folder = dir / "index";
    {
      auto hot = QuarrixHotWriter::create_in_dir(folder, rows_schema(), text_config()).value();
      ASSERT_TRUE(hot->write(*rows(0, 20)));
      ASSERT_FALSE(hot->commit().value().empty());
    }

    auto hot = QuarrixHotWriter::create_in_dir(folder, rows_schema(), text_config()).value();
    const auto last_commit = hot->last_commit_time();
    const std::int64_t filled = fill_arena(*hot, 20, 2);
    EXPECT_EQ(hot->last_commit_time(), last_commit);
    EXPECT_EQ(hot->pending_docs(), static_cast<std::uint64_t>(filled));
    EXPECT_EQ(meta_in(folder).segments.size(), 1u);
    EXPECT_EQ(visible_docs(folder), 20u);
    EXPECT_EQ(unnamed_files(folder).empty(), false);

    ASSERT_TRUE(hot->write(*rows(20 + filled, 10)));
    EXPECT_EQ(hot->pending_docs(), static_cast<std::uint64_t>(filled) + 10u);
    EXPECT_EQ(visible_docs(folder), 20u);
    if (!commit) {
      hot.reset();
      EXPECT_EQ(meta_in(folder).segments.size(), 1u);
      EXPECT_EQ(visible_docs(folder), 20u);
      EXPECT_EQ(unnamed_files(folder), std::set<std::string>());
      continue;
    }
    auto committed = hot->commit();
    ASSERT_TRUE(committed) << committed.error().text();
    ASSERT_EQ(committed->size(), 3u);
    EXPECT_EQ(committed->back().max_doc(), 10u);
    EXPECT_EQ(hot->pending_docs(), 0u);
    const IndexMeta meta = meta_in(folder);
    ASSERT_EQ(meta.segments.size(), 4u);
    EXPECT_EQ(meta.segments.back().id(), committed->back().id());
    EXPECT_EQ(visible_docs(folder), 30u + static_cast<std::uint64_t>(filled));
    for (const std::int64_t r : {std::int64_t{0}, std::int64_t{21}, filled / 2, 20 + filled + 9}) {
      EXPECT_EQ(raw_count(hot->index(), "id", "id-" + std::to_string(r)), 1u) << r;
    }
  }
}

// A writer killed before its commit leaves segment files that no meta.json names: the next writer of the
// folder removes them before it writes.
TEST(HotWriter, TheNextWriterCollectsWhatAKilledOneLeft) {
  TempDir dir;
  const fs::path folder = dir / "index";
  {
    auto hot = QuarrixHotWriter::create_in_dir(folder, rows_schema(), text_config()).value();
    ASSERT_TRUE(hot->write(*rows(0, 20)));
    ASSERT_FALSE(hot->commit().value().empty());
  }
  const pid_t child = ::fork();
  if (child == 0) {
    auto hot = QuarrixHotWriter::create_in_dir(folder, rows_schema(), text_config());
    if (!hot) ::_exit(1);
    fill_arena(**hot, 20, 1);
    ::kill(::getpid(), SIGKILL);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_FALSE(unnamed_files(folder).empty());
  EXPECT_EQ(visible_docs(folder), 20u);

  auto next = QuarrixHotWriter::create_in_dir(folder, rows_schema(), text_config());
  ASSERT_TRUE(next) << next.error().text();
  EXPECT_EQ(unnamed_files(folder), std::set<std::string>());
  EXPECT_EQ(visible_docs(folder), 20u);
}

// A new index is built in its folder itself: a missing folder is made as mkdir makes one (mode under the
// umask, not a temporary folder's 0700), an existing one keeps its inode, mode and the user's files,
// nothing is written beside it, and the index exists only once the first commit wrote meta.json.
TEST(HotWriter, ANewIndexIsBuiltInItsOwnFolder) {
  TempDir dir;
  const mode_t umask_now = ::umask(022);
  ::umask(umask_now);
  const auto stat_of = [](const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
  };
  {
    auto hot = QuarrixHotWriter::create_in_dir(dir / "made" / "idx", rows_schema(), text_config()).value();
    ASSERT_TRUE(hot->write(*rows(0, 5)));
    EXPECT_FALSE(fs::exists(dir / "made" / "idx" / "meta.json"));
    ASSERT_TRUE(hot->commit());
  }
  for (const fs::path& made : {dir / "made", dir / "made" / "idx"}) {
    EXPECT_EQ(stat_of(made).st_mode & 07777, 0777u & ~umask_now) << made;
  }
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"made"});
  EXPECT_EQ(visible_docs(dir / "made" / "idx"), 5u);

  const fs::path existing = dir / "existing";
  fs::create_directory(existing);
  ASSERT_EQ(::chmod(existing.c_str(), 0751), 0);
  ASSERT_TRUE(plat::write_file(existing / "mine.txt", "the user's"));
  const struct stat before = stat_of(existing);
  {
    auto hot = QuarrixHotWriter::create_in_dir(existing, rows_schema(), text_config()).value();
    ASSERT_TRUE(hot->write(*rows(0, 7)));
    ASSERT_TRUE(hot->commit());
  }
  const struct stat after = stat_of(existing);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_EQ(plat::read_file(existing / "mine.txt").value(), "the user's");
  EXPECT_EQ(visible_docs(existing), 7u);
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"existing", "made"}));
}

// Released before its first commit, a new index takes away everything it wrote: the folders it made,
// or in a folder that was there its files and managed list, never the user's files.
TEST(HotWriter, ANewIndexReleasedUncommittedLeavesNothing) {
  TempDir dir;
  {
    auto hot = QuarrixHotWriter::create_in_dir(dir / "a" / "b", rows_schema(), text_config()).value();
    fill_arena(*hot, 0, 1);
    ASSERT_TRUE(hot->write(*rows(100000, 5)));
  }
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{});
  const fs::path existing = dir / "existing";
  fs::create_directory(existing);
  ASSERT_TRUE(plat::write_file(existing / "mine.txt", "the user's"));
  {
    auto hot = QuarrixHotWriter::create_in_dir(existing, rows_schema(), text_config()).value();
    fill_arena(*hot, 0, 1);
  }
  EXPECT_EQ(names_in(existing), (std::set<std::string>{".quarrix-writer.lock", "mine.txt"}));
}

TEST(HotWriter, MissingValuesHaveFieldnormZero) {
  auto hot = QuarrixHotWriter::create_in_memory(rows_schema(), text_config()).value();
  ASSERT_TRUE(hot->write(*rows(0, 10)));
  ASSERT_FALSE(hot->commit().value().empty());
  auto reader = hot->index().reader().value();
  const SegmentReader& segment = reader.searcher().segment_reader(0);
  auto slice = segment.fieldnorms().open_read(hot->index().schema().get_field("body")->field_id()).value();
  ASSERT_TRUE(slice);
  const FieldNormReader norms(slice->read_bytes().value());
  for (DocId doc = 0; doc < 10; ++doc) {
    if (doc % 3 == 0) {
      EXPECT_EQ(norms.fieldnorm_id(doc), 0) << doc;
    } else {
      EXPECT_GT(norms.fieldnorm_id(doc), 0) << doc;
    }
  }
}

// A directory whose meta.json writes can be made to fail.
class FailingMetaDirectory final : public Directory {
 public:
  explicit FailingMetaDirectory(std::shared_ptr<bool> failing)
      : inner_(std::make_shared<RamDirectory>()), failing_(std::move(failing)) {}
  FailingMetaDirectory(std::shared_ptr<RamDirectory> inner, std::shared_ptr<bool> failing)
      : inner_(std::move(inner)), failing_(std::move(failing)) {}

  std::unique_ptr<Directory> box_clone() const override { return std::make_unique<FailingMetaDirectory>(inner_, failing_); }
  std::string debug_text() const override { return "FailingMetaDirectory"; }
  tl::expected<SharedFileHandle, OpenReadError> get_file_handle(const fs::path& path) const override {
    return inner_->get_file_handle(path);
  }
  tl::expected<void, DeleteFileError> delete_file(const fs::path& path) const override { return inner_->delete_file(path); }
  tl::expected<bool, OpenReadError> exists(const fs::path& path) const override { return inner_->exists(path); }
  tl::expected<WriteHandle, OpenWriteError> open_write(const fs::path& path) const override {
    return inner_->open_write(path);
  }
  tl::expected<std::vector<std::uint8_t>, OpenReadError> atomic_read(const fs::path& path) const override {
    return inner_->atomic_read(path);
  }
  IoStatus atomic_write(const fs::path& path, ByteSpan data) const override {
    if (*failing_ && path == "meta.json") return tl::unexpected(IoError::other("refused"));
    return inner_->atomic_write(path, data);
  }
  IoStatus sync_directory() const override { return inner_->sync_directory(); }
  Result<WatchRegistration> watch(WatchCallbackFn callback) const override { return inner_->watch(std::move(callback)); }

 private:
  std::shared_ptr<RamDirectory> inner_;
  std::shared_ptr<bool> failing_;
};

TEST(HotWriter, FailedCommitLeavesNoOpenSegment) {
  auto failing = std::make_shared<bool>(false);
  auto hot =
      QuarrixHotWriter::create_in_directory(std::make_unique<FailingMetaDirectory>(failing), rows_schema(), text_config())
          .value();
  ASSERT_TRUE(hot->write(*rows(0, 50)));
  *failing = true;
  auto refused = hot->commit();
  ASSERT_FALSE(refused);
  EXPECT_EQ(hot->pending_docs(), 0u);
  EXPECT_TRUE(hot->commit().value().empty());
  EXPECT_TRUE(meta_of(hot->index()).segments.empty());

  // The next write starts a fresh segment: only its rows are committed.
  *failing = false;
  ASSERT_TRUE(hot->write(*rows(100, 7)));
  EXPECT_EQ(hot->pending_docs(), 7u);
  auto committed = hot->commit().value();
  ASSERT_EQ(committed.size(), 1u);
  EXPECT_EQ(committed.front().max_doc(), 7u);
  EXPECT_EQ(raw_count(hot->index(), "id", "id-1"), 0u);
  EXPECT_EQ(raw_count(hot->index(), "id", "id-101"), 1u);
}

// A commit that fails publishes none of the pending rows, sealed segments included, and drops them.
TEST(HotWriter, FailedCommitDropsEveryPendingSegment) {
  auto failing = std::make_shared<bool>(false);
  auto hot =
      QuarrixHotWriter::create_in_directory(std::make_unique<FailingMetaDirectory>(failing), rows_schema(), text_config())
          .value();
  const std::int64_t written = fill_arena(*hot, 0, 1);
  ASSERT_TRUE(hot->write(*rows(written, 5)));
  EXPECT_EQ(hot->pending_docs(), static_cast<std::uint64_t>(written) + 5u);
  *failing = true;
  ASSERT_FALSE(hot->commit());
  EXPECT_EQ(hot->pending_docs(), 0u);
  EXPECT_TRUE(meta_of(hot->index()).segments.empty());

  *failing = false;
  ASSERT_TRUE(hot->write(*rows(written + 100, 7)));
  auto committed = hot->commit().value();
  ASSERT_EQ(committed.size(), 1u);
  EXPECT_EQ(committed.front().max_doc(), 7u);
  EXPECT_EQ(meta_of(hot->index()).segments.size(), 1u);
  EXPECT_EQ(raw_count(hot->index(), "id", "id-1"), 0u);
  EXPECT_EQ(raw_count(hot->index(), "id", "id-" + std::to_string(written + 1)), 0u);
  EXPECT_EQ(raw_count(hot->index(), "id", "id-" + std::to_string(written + 101)), 1u);
}

TEST(HotWriter, ReleaseDiscardsTheOpenSegmentAndReopeningKeepsSegments) {
  TempDir dir;
  const fs::path folder = dir / "a" / "b";
  {
    auto hot = QuarrixHotWriter::create_in_dir(folder, rows_schema(), text_config()).value();
    ASSERT_TRUE(hot->write(*rows(0, 20)));
    ASSERT_FALSE(hot->commit().value().empty());
  }
  const auto committed_files = names_in(folder);
  const std::string managed = plat::read_file(folder / ".managed.json").value();
  {
    // Reopened: the existing schema and segment stay; rows written and not committed are dropped at
    // release with the files their segment had begun.
    auto hot = QuarrixHotWriter::create_in_dir(folder, rows_schema(), text_config({})).value();
    EXPECT_EQ(hot->index().schema(), meta_in(folder).schema);
    ASSERT_TRUE(hot->write(*rows(20, 30)));
    EXPECT_NE(names_in(folder), committed_files);
  }
  EXPECT_EQ(names_in(folder), committed_files);
  EXPECT_EQ(plat::read_file(folder / ".managed.json").value(), managed);
  EXPECT_EQ(meta_in(folder).segments.size(), 1u);
  {
    auto hot = QuarrixHotWriter::create_in_dir(folder, rows_schema(), text_config()).value();
    ASSERT_TRUE(hot->write(*rows(50, 5)));
    ASSERT_FALSE(hot->commit().value().empty());
  }
  const IndexMeta meta = meta_in(folder);
  ASSERT_EQ(meta.segments.size(), 2u);
  EXPECT_EQ(meta.segments[0].max_doc(), 20u);
  EXPECT_EQ(meta.segments[1].max_doc(), 5u);

  // A column the existing index does not have is refused.
  auto other = arrow::make_schema({arrow::Field("id", arrow::utf8()), arrow::Field("extra", arrow::utf8())});
  auto refused = QuarrixHotWriter::create_in_dir(folder, *other, text_config());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "field 'extra' not in quarrix schema");
}

TEST(HotWriter, FolderLockKeepsOtherWritersOut) {
  TempDir dir;
  const fs::path folder = dir / "index";
  auto first = QuarrixHotWriter::create_in_dir(folder, rows_schema(), text_config()).value();
  // A new index is built in its folder under the folder's lock: a second writer is refused at once,
  // before and after the first commit.
  auto racing = QuarrixHotWriter::create_in_dir(folder, rows_schema(), text_config());
  ASSERT_FALSE(racing);
  EXPECT_EQ(racing.error().kind(), QuarrixErrorKind::LockFailure);
  ASSERT_TRUE(first->commit());
  auto second = QuarrixHotWriter::create_in_dir(folder, rows_schema(), text_config());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind(), QuarrixErrorKind::LockFailure);
  EXPECT_TRUE(second.error().text().starts_with("Failed to acquire Lockfile: LockBusy. ")) << second.error().text();
  auto engine = IndexWriter::create(first->index());
  ASSERT_FALSE(engine);
  EXPECT_TRUE(engine.error().text().starts_with("Failed to acquire Lockfile: LockBusy. "));

  first.reset();
  auto index = open_existing_index(std::make_unique<MmapDirectory>(MmapDirectory::open(folder).value())).value();
  auto holding = IndexWriter::create(index);
  ASSERT_TRUE(holding);
  auto refused = QuarrixHotWriter::create_in_dir(folder, rows_schema(), text_config());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), QuarrixErrorKind::LockFailure);
  ASSERT_TRUE(IndexWriter::finish(std::move(*holding)));
  EXPECT_TRUE(QuarrixHotWriter::create_in_dir(folder, rows_schema(), text_config()));
}

// Batches the database engine exports, written through a hot writer: the engine, holding the same
// rows, agrees on term counts and stored values.
TEST(HotWriter, DatabaseBatchesAgreeWithTheDatabase) {
  testing::DuckArrow duck;
  duck.execute(
      "CREATE TABLE t AS SELECT 'key' || (i % 37) AS k, CASE WHEN i % 5 = 0 THEN NULL ELSE "
      "'word' || (i % 11) || ' common text' END AS body, (i % 200 - 100)::TINYINT AS i8, (i * 7)::USMALLINT AS u16, "
      "(i * 1000)::BIGINT AS big, make_timestamp(1700000000000000 + i * 1000000) AS ts, "
      "{'a': i, 'b': 'x' || i} AS obj FROM range(5000) r(i)");
  // The index schema comes from the engine's own types (the struct becomes a JSON field); the batches
  // carry the struct as JSON text, as the extension hands JSON columns over.
  const auto typed = duck.query("SELECT * FROM t", false);
  const auto result = duck.query("SELECT k, body, i8, u16, big, ts, to_json(obj)::VARCHAR AS obj FROM t ORDER BY rowid");
  ASSERT_GT(result.batches.size(), 2u);
  auto hot = QuarrixHotWriter::create_in_memory(*typed.schema, text_config()).value();
  EXPECT_EQ(hot->plan().back().kind, ColumnKind::JSON);
  for (const auto& batch : result.batches) {
    auto written = hot->write(*batch);
    ASSERT_TRUE(written) << written.error().text();
  }
  ASSERT_FALSE(hot->commit().value().empty());

  const Index& index = hot->index();
  for (const char* key : {"key0", "key17", "key36", "key37", "Key1"}) {
    EXPECT_EQ(raw_count(index, "k", key), std::stoull(duck.scalar(std::string("SELECT count(*) FROM t WHERE k = '") + key + "'")))
        << key;
  }
  for (const char* word : {"word3", "common", "text"}) {
    EXPECT_EQ(raw_count(index, "body", word),
              std::stoull(duck.scalar(std::string("SELECT count(*) FROM t WHERE body LIKE '%") + word + " %' OR body LIKE '%" +
                                      word + "'")))
        << word;
  }
  auto reader = index.reader().value();
  const Searcher searcher = reader.searcher();
  EXPECT_EQ(searcher.total_num_docs(), 5000u);
  const StoreReader& store = searcher.store_reader(0);
  for (const std::uint32_t row : {0u, 1u, 2047u, 2048u, 4999u}) {
    auto bytes = store.get_document_bytes(row).value();
    auto doc = StoredDocument::from_stored_bytes(bytes.as_slice(), static_cast<std::uint8_t>(store.doc_store_version())).value();
    for (const char* column : {"k", "i8", "u16", "big", "body"}) {
      const std::uint32_t field = index.schema().get_field(column)->field_id();
      std::string stored = "NULL";
      for (const auto& entry : doc.fields()) {
        if (entry.field == field) stored = owned_value_to_json_text(doc.value(entry.addr).value());
      }
      std::string expected = duck.scalar(std::string("SELECT ") + column + " FROM t WHERE rowid = " + std::to_string(row));
      if (std::string(column) == "k" || (std::string(column) == "body" && expected != "NULL")) expected = '"' + expected + '"';
      EXPECT_EQ(stored, expected) << column << " row " << row;
    }
  }
}

TEST(HotWriter, IndexCreationNeedsASchema) {
  auto created = create_index_in_dir(IndexBuilder(), std::make_unique<RamDirectory>());
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().message(), "no schema passed");
}

// A child writing and committing batches is killed at a random moment, several times over one folder:
// the index always opens with whole commits only, and the next writer carries on.
TEST(HotWriter, KilledMidCommitLeavesTheLastCommitReadable) {
  TempDir dir;
  const fs::path folder = dir / "index";
  std::mt19937 random(7);
  std::int64_t committed_rows = 0;
  for (int round = 0; round < 6; ++round) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto hot = QuarrixHotWriter::create_in_dir(folder, rows_schema(), text_config());
      if (!hot) _exit(2);
      for (std::int64_t first = 0;; first += 100) {
        if (!(*hot)->write(*rows(first, 100)) || !(*hot)->commit()) _exit(3);
      }
    }
    // Once the child has committed something new, kill it at a random moment of its next commits.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      std::size_t segments = 0;
      try {
        segments = meta_in(folder).segments.size();
      } catch (const std::exception&) {
      }
      if (static_cast<std::int64_t>(segments) * 100 > committed_rows) break;
      ::usleep(1'000);
    }
    ::usleep(random() % 30'000);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended on its own: " << WEXITSTATUS(status);

    auto index = open_existing_index(std::make_unique<MmapDirectory>(MmapDirectory::open(folder).value()));
    ASSERT_TRUE(index) << index.error().text();
    auto reader = index->reader();
    ASSERT_TRUE(reader) << reader.error().text();
    std::int64_t docs = 0;
    for (const auto& segment : reader->searcher().segment_readers()) {
      EXPECT_EQ(segment->max_doc(), 100u);
      docs += segment->max_doc();
    }
    EXPECT_GE(docs, committed_rows);
    committed_rows = docs;
  }
  EXPECT_GT(committed_rows, 0);
}

}  // namespace
}  // namespace quarrix::client
