#pragma once
// The one place where an index writer's set of segments changes. Two registers (segments added since
// the last commit, and the committed ones) are changed only by tasks on the "segment_updater" thread,
// one at a time in scheduling order: adding a segment, committing (deletes brought up to the commit
// stamp, then meta.json saved), and ending a merge. After every change the merge policy is asked for
// merges, which run on the merge threads and are spliced back by an end-merge task.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "quarrix/src/directory/future_result.hpp"
#include "quarrix/src/directory/garbage_collect.hpp"
#include "quarrix/src/index/index.hpp"
#include "quarrix/src/index/index_meta.hpp"
#include "quarrix/src/indexer/delete_queue.hpp"
#include "quarrix/src/indexer/merge_policy.hpp"
#include "quarrix/src/indexer/task_pool.hpp"

namespace quarrix {

// The index writer's operation counter, shared with its updater.
class OpstampCounter {
 public:
  explicit OpstampCounter(Opstamp start) : next_(start) {}
  // The current value; the counter moves one on.
  Opstamp next_opstamp() { return next_.fetch_add(1); }

 private:
  std::atomic<Opstamp> next_;
};

struct SegmentIdHash {
  std::size_t operator()(const SegmentId& id) const noexcept;
};
using SegmentRegister = std::unordered_map<SegmentId, SegmentEntry, SegmentIdHash>;

// A merge in flight: its ids count as in merge while any copy lives.
struct MergeOperation {
  std::vector<SegmentId> segment_ids;
  Opstamp target_opstamp = 0;
};

// Deletes every managed file of the index that neither meta.json nor any segment meta still alive in the
// index's inventory needs.
Result<GarbageCollectionResult> managed_directory_garbage_collect(const Index& index);

// The merged segment of `entries` with deletes applied up to `target`, or none when no document is alive.
Result<std::optional<SegmentEntry>> merge_segments_job(const Index& index, std::vector<SegmentEntry> entries,
                                                       Opstamp target);

// Writes a failure of background work (merges, garbage collection) to the process's error output.
void log_background_error(const std::string& what, const QuarrixError& error);

class SegmentUpdater : public std::enable_shared_from_this<SegmentUpdater> {
 public:
  // `committed` are the segments of `meta` with their cursors. Fails with SystemError when a thread pool
  // cannot be started.
  static Result<std::shared_ptr<SegmentUpdater>> create(Index index, std::vector<SegmentEntry> committed,
                                                         IndexMeta meta, std::shared_ptr<OpstampCounter> opstamps,
                                                         std::size_t merge_threads = 4);
  ~SegmentUpdater();

  FutureResult<void> schedule_add_segment(SegmentEntry entry);
  FutureResult<Opstamp> schedule_commit(Opstamp opstamp, std::optional<std::string> payload);

  std::shared_ptr<const IndexMeta> load_index_meta_snapshot() const;
  void set_merge_policy(std::shared_ptr<const MergePolicy> policy);
  std::shared_ptr<const MergePolicy> merge_policy() const;

  void kill() { killed_.store(true); }
  bool is_killed() const { return killed_.load(); }
  // Blocks until no merge is in flight.
  void wait_merging_threads() const;
  // Stops the pools: queued updater tasks run, running merges end; must not be called from a pool thread.
  void shutdown();

  // The metas of the two registers (in no particular order).
  std::vector<SegmentMeta> uncommitted_metas() const;
  std::vector<SegmentMeta> committed_metas() const;

 private:
  SegmentUpdater(Index index, IndexMeta meta, std::shared_ptr<OpstampCounter> opstamps);

  template <typename T, typename F>
  FutureResult<T> schedule(F task);

  Status add_segment_task(SegmentEntry entry);
  Result<Opstamp> commit_task(Opstamp opstamp, std::optional<std::string> payload);
  Status save_metas(std::vector<SegmentMeta> metas, Opstamp opstamp, std::optional<std::string> payload);
  Status save_committed_meta(Opstamp opstamp, std::optional<std::string> payload);
  void consider_merges();
  void start_merge(std::shared_ptr<MergeOperation> operation);
  void merge_thread_main(std::shared_ptr<MergeOperation> operation, std::vector<SegmentEntry> entries);
  Status end_merge(const std::shared_ptr<MergeOperation>& operation, std::optional<SegmentEntry> entry);
  void collect_garbage();
  std::vector<SegmentId> ids_in_merge() const;

  Index index_;
  std::shared_ptr<OpstampCounter> opstamps_;
  mutable std::shared_mutex policy_lock_;
  std::shared_ptr<const MergePolicy> policy_;
  mutable std::shared_mutex manager_lock_;
  SegmentRegister uncommitted_;
  SegmentRegister committed_;
  mutable std::shared_mutex meta_lock_;
  std::shared_ptr<const IndexMeta> committed_meta_;
  mutable std::mutex merges_lock_;
  std::vector<std::weak_ptr<MergeOperation>> merges_;
  std::atomic<bool> killed_{false};
  std::unique_ptr<TaskPool> updater_pool_;
  std::unique_ptr<TaskPool> merge_pool_;
};

}  // namespace quarrix
