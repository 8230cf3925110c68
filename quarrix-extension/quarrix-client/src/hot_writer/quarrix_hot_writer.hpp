#pragma once
// The hot writer: one index, on a folder or in memory, fed Arrow record batches into one open segment
// at a time. A segment that reaches the memory budget is finished into its files but stays pending;
// a commit appends every pending segment and the open one to meta.json in one save, so nothing the
// writer wrote is visible before its caller commits. It keeps no delete queue, never merges and never
// removes committed files. Used by one thread at a time.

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

  // Release never commits: the open segment and the finished pending ones hold the rows of an aborted
  // statement (callers commit before releasing), so they are discarded and their files deleted. Then
  // the lock is released.
  ~QuarrixHotWriter();
  QuarrixHotWriter(const QuarrixHotWriter&) = delete;
  QuarrixHotWriter& operator=(const QuarrixHotWriter&) = delete;

  // Adds the batch's rows to the open segment (opened with the budget `arena_bytes` when there is none)
  // and counts them as pending. When the segment's memory use reaches `arena_bytes` it is finished into
  // its files and kept pending, unpublished, until the next commit. A batch the segment writer refuses
  // leaves the pending count unchanged.
  Status write(const plat::arrow::RecordBatch& batch);
  // Publishes the pending segments and the open one (when it holds documents) in one save of meta.json
  // (opstamp and payload kept), and takes now as the last commit time. Returns the last segment
  // published, nothing when there was none; `published`, when given, receives every one in order.
  // Whatever happens, no segment is open or pending afterwards; after a failure none of their
  // documents is in the index.
  Result<std::optional<SegmentMeta>> commit(std::vector<SegmentMeta>* published = nullptr);

  // Documents written since the last commit (pending segments and the open one).
  std::uint64_t pending_docs() const { return finished_docs_ + (open_ ? open_->pending : 0); }
  // Segments finished on reaching the memory budget and not yet published.
  std::size_t pending_segments() const { return finished_.size(); }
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
  // Finishes the open segment into its files and keeps it pending; discards it when that fails.
  Status finish_open_segment();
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
  // Finished, unpublished segments (with their document counts), in the order they were filled. Their
  // records stay registered in the index's inventory, so a collection of unused files keeps them.
  std::vector<Segment> finished_;
  std::uint64_t finished_docs_ = 0;
  std::chrono::steady_clock::time_point last_commit_;
};

// The commit of the hot writer's pending and open segments (see QuarrixHotWriter::commit).
inline Result<std::optional<SegmentMeta>> hot_writer_commit_segment(QuarrixHotWriter& writer) { return writer.commit(); }

}  // namespace quarrix::client
