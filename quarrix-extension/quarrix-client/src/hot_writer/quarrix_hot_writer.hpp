#pragma once
// The hot writer: one index, on a folder or in memory, fed Arrow record batches into one open segment
// at a time. A commit finishes the open segment into its files and appends it to meta.json; a segment
// that reaches the memory budget is committed at that point by the write. It keeps no delete queue,
// never merges and never removes committed files. Used by one thread at a time.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "platform/arrow/record_batch.hpp"
#include "quarrix-extension/quarrix-client/src/hot_writer/hot_writer_config.hpp"
#include "quarrix/src/directory/held_lock.hpp"
#include "quarrix/src/index/index.hpp"
#include "quarrix/src/indexer/arrow_batch_writer.hpp"

namespace quarrix::client {

class QuarrixHotWriter {
 public:
  // The index in `folder` (created with its parents when missing): a new one mapped from `arrow_schema`
  // when the folder holds no meta.json, else the existing one with its own schema. The folder's writer
  // lock (`.quarrix-writer.lock`) is taken without waiting and held until the hot writer is released,
  // so a second hot writer or an engine index writer is refused (LockFailure) rather than having its
  // segments dropped by this one's commits.
  static Result<std::unique_ptr<QuarrixHotWriter>> create_in_dir(const std::filesystem::path& folder,
                                                                 const plat::arrow::Schema& arrow_schema,
                                                                 HotWriterConfig config);
  // A new index in a fresh in-memory directory; its files disappear with the hot writer.
  static Result<std::unique_ptr<QuarrixHotWriter>> create_in_memory(const plat::arrow::Schema& arrow_schema,
                                                                    HotWriterConfig config);
  // A new index in `directory`, which must hold no index (no lock is taken).
  static Result<std::unique_ptr<QuarrixHotWriter>> create_in_directory(std::unique_ptr<Directory> directory,
                                                                       const plat::arrow::Schema& arrow_schema,
                                                                       HotWriterConfig config);

  // Release never commits: the open segment holds the rows of an aborted statement (callers commit
  // before releasing), so it is discarded and its files deleted. Then the lock is released.
  ~QuarrixHotWriter();
  QuarrixHotWriter(const QuarrixHotWriter&) = delete;
  QuarrixHotWriter& operator=(const QuarrixHotWriter&) = delete;

  // Adds the batch's rows to the open segment (opened with the budget `arena_bytes` when there is none)
  // and counts them as pending. When the segment's memory use reaches `arena_bytes` it is committed at
  // once, the last commit time left as it was; a failure of that commit fails the write. A batch the
  // segment writer refuses leaves the pending count unchanged.
  Status write(const plat::arrow::RecordBatch& batch);
  // Finishes the open segment (when it holds documents) and appends it to meta.json (opstamp and
  // payload kept), and takes now as the last commit time. Returns the segment, nothing when there was
  // none. Whatever happens, no segment is open afterwards; after a failure none of its documents is in
  // the index.
  Result<std::optional<SegmentMeta>> commit();

  // Documents written into the open segment since the last commit.
  std::uint64_t pending_docs() const { return open_ ? open_->pending : 0; }
  // Memory held by the open segment (0 without one).
  std::uint64_t memory_usage() const;
  const Index& index() const { return *index_; }
  const HotWriterConfig& config() const { return config_; }
  const std::vector<ColumnPlanEntry>& plan() const { return plan_; }
  std::chrono::steady_clock::time_point last_commit_time() const { return last_commit_; }
  void set_last_commit_time(std::chrono::steady_clock::time_point when) { last_commit_ = when; }

 private:
  struct OpenSegment {
    Segment segment;
    std::unique_ptr<SegmentWriter> writer;
    std::uint64_t pending = 0;
  };

  QuarrixHotWriter(std::optional<HeldLock> lock, Index index, HotWriterConfig config, std::vector<ColumnPlanEntry> plan);
  static Result<std::unique_ptr<QuarrixHotWriter>> assemble(std::optional<HeldLock> lock, Index index,
                                                            const plat::arrow::Schema& arrow_schema,
                                                            HotWriterConfig config);
  // Drops the segment's writer and deletes the component files it had created.
  void discard(OpenSegment segment) const;
  // Deletes the segments' component files and drops them from the managed list.
  void remove_segment_files(const std::vector<Segment>& segments) const;

  // Declared first so that it is released last.
  std::optional<HeldLock> lock_;
  std::optional<Index> index_;
  HotWriterConfig config_;
  std::vector<ColumnPlanEntry> plan_;
  std::optional<OpenSegment> open_;
  std::chrono::steady_clock::time_point last_commit_;
};

// The commit of the hot writer's open segment (see QuarrixHotWriter::commit).
inline Result<std::optional<SegmentMeta>> hot_writer_commit_segment(QuarrixHotWriter& writer) { return writer.commit(); }

}  // namespace quarrix::client
