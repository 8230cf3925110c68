#pragma once
// The hot writer: one index, on a folder or in memory, fed Arrow record batches into one open segment
// at a time. A segment that reaches the memory budget is finished into its files by the write (sealed)
// but named by no meta.json; a commit finishes the open segment and appends every segment written since
// the last commit to meta.json in one write, so readers see all of them or none. A new index on a folder
// is built in the folder itself and comes to exist with the meta.json of its first commit. It keeps no
// delete queue, never merges and never removes committed files. Used by one thread at a time.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "platform/arrow/record_batch.hpp"
#include "quarrix-extension/quarrix-client/src/hot_writer/hot_writer_config.hpp"
#include "quarrix-extension/quarrix-client/src/new_index_folder/new_index_folder.hpp"
#include "quarrix/src/directory/held_lock.hpp"
#include "quarrix/src/index/index.hpp"
#include "quarrix/src/indexer/arrow_batch_writer.hpp"

namespace quarrix::client {

class QuarrixHotWriter {
 public:
  // The index in `folder`: the existing one with its own schema when the folder holds meta.json, else a
  // new one mapped from `arrow_schema`, built in the folder (made with its parents when missing, see
  // NewIndexFolder) and appearing there with the meta.json of the first commit; released before a
  // commit, it takes its files away again (and the folders it made). The writer lock
  // (`.quarrix-writer.lock`) is taken without waiting and held until the hot writer is released, so a
  // second hot writer or an engine index writer is refused (LockFailure) rather than having its segments
  // dropped by this one's commits. Opening an existing index, and the first commit of a new one, remove
  // the files of segments that no commit names (a writer killed before its commit leaves them).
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

  // Release never commits: the uncommitted segments hold the rows of an aborted statement (callers commit
  // before releasing), so they are discarded and their files deleted, with a new index never committed its
  // managed list (when it made it) and the folders it made, all before the lock is released.
  ~QuarrixHotWriter();
  QuarrixHotWriter(const QuarrixHotWriter&) = delete;
  QuarrixHotWriter& operator=(const QuarrixHotWriter&) = delete;

  // Adds the batch's rows to the open segment (opened with the budget `arena_bytes` when there is none)
  // and counts them as pending. When the segment's memory use reaches `arena_bytes` it is sealed: finished
  // into its files and kept for the next commit; a failure to finish drops its rows and fails the write.
  // A batch the segment writer refuses leaves the pending count unchanged.
  Status write(const plat::arrow::RecordBatch& batch);
  // Finishes the open segment (when it holds documents), appends it and every sealed segment to
  // meta.json in one write (opstamp and payload kept; for a new index its first meta.json, which must
  // not exist yet), and takes now as the last commit time. Returns the segments added, in the order
  // written. Whatever happens, nothing is pending afterwards; after a failure none of the pending
  // documents is in the index (meta.json is as it was) and their files are gone.
  Result<std::vector<SegmentMeta>> commit();

  // Documents written since the last commit.
  std::uint64_t pending_docs() const { return sealed_docs_ + (open_ ? open_->pending : 0); }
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
  // Finishes the open segment into its files and adds it to the sealed ones (an empty one is discarded).
  // No segment is open afterwards.
  Status seal_open_segment();
  // Writes meta.json with the sealed segments appended.
  Status save_sealed();
  // Drops the segment's writer and deletes the component files it had created.
  void discard(OpenSegment segment) const;
  // Deletes the segments' component files and drops them from the managed list.
  void remove_segment_files(const std::vector<Segment>& segments) const;

  // The folder of a new index on a folder, kept until its first commit; declared first so that it goes
  // last.
  std::optional<NewIndexFolder> new_folder_;
  std::optional<HeldLock> lock_;
  // A new index whose first meta.json is still to be written.
  bool unpublished_ = false;
  // Whether the folder of an unpublished index held a managed list before the writer came.
  bool managed_list_existed_ = true;
  std::optional<Index> index_;
  HotWriterConfig config_;
  std::vector<ColumnPlanEntry> plan_;
  std::optional<OpenSegment> open_;
  // Finished segments no meta.json names yet, and their documents.
  std::vector<Segment> sealed_;
  std::uint64_t sealed_docs_ = 0;
  std::chrono::steady_clock::time_point last_commit_;
};

}  // namespace quarrix::client
