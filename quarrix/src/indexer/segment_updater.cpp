/*
 * Carries segments from being added, through commits, to being merged, with one updater thread
 * making the changes to the registers. After a change, consider_merges asks the policy for
 * candidates and start_merge hands copies of the entries to the merge pool. A merge thread writes
 * the new segment without holding a register lock, then schedules end_merge, which replaces the
 * sources and saves meta.json if they were committed. The locks protect readers on other threads;
 * the order of the steps comes from the single updater thread.
 */
#include "quarrix/src/indexer/segment_updater.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <thread>

#include "quarrix/src/directory/index_path.hpp"
#include "quarrix/src/error/diagnostic_form.hpp"
#include "quarrix/src/index/meta_file.hpp"
#include "quarrix/src/index/segment_reader.hpp"
#include "quarrix/src/indexer/segment_merger.hpp"
#include "quarrix/src/indexer/segment_serializer.hpp"

namespace quarrix {

std::size_t SegmentIdHash::operator()(const SegmentId& id) const noexcept {
  // Folds the id bytes in one at a time by xor and multiply; the unsigned product is meant to
  // wrap, and the result depends on the byte order.
  std::size_t h = 1469598103934665603ULL;
  for (auto b : id.bytes()) h = (h ^ static_cast<std::uint8_t>(b)) * 1099511628211ULL;
  return h;
}

void log_background_error(const std::string& what, const QuarrixError& error) {
  std::fprintf(stderr, "quarrix: %s: %s\n", what.c_str(), error.text().c_str());
}

Result<GarbageCollectionResult> managed_directory_garbage_collect(const Index& index) {
  const Index* handle = &index;
  // The living set is built inside the callback, from the metas the inventory lists at that
  // moment. The lambda holds a plain pointer, so the index must outlive the call.
  return garbage_collect_files(index.directory(), [handle] {
    std::unordered_set<std::string> living;
    for (const SegmentMeta& meta : handle->inventory().list()) {
      for (SegmentComponent component : kAllSegmentComponents) {
        // The path is built with the meta's delete stamp, so two metas of one segment with
        // different stamps can each keep their own files.
        if (auto key = index_path_key(component_path(meta.id(), meta.delete_opstamp(), component))) {
          living.insert(std::move(*key));
        }
      }
    }
    return living;
  });
}

namespace {

// A segment whose meta counts no alive document is left out of the next meta.json only once its own
// files bear that out: a damaged count must not take the segment's documents with it.
bool holds_no_alive_document(const Index& index, const SegmentMeta& meta) {
  // The count is tested first, so files are opened only for segments counted empty.
  if (meta.num_docs() != 0) return false;
  auto reader = SegmentReader::open(Segment(index, meta));
  if (reader) return true;
  log_background_error("segment " + meta.id().uuid_string() + " counted empty is kept", reader.error());
  return false;
}

}  // namespace

Result<std::optional<SegmentEntry>> merge_segments_job(const Index& index, std::vector<SegmentEntry> entries,
                                                       Opstamp target) {
  // These are the job's own copies: the registers keep the earlier entries until end_merge. The
  // list must not be empty, since front() is read below; start_merge rejects an empty one.
  for (SegmentEntry& e : entries) {
    if (auto st = advance_segment_deletes(Segment(index, e.meta), e, target); !st) return fail(st.error());
  }
  // All entries were brought to the same target, so the first cursor serves for the merged
  // segment, and end_merge continues from it.
  DeleteQueueCursor cursor = entries.front().delete_cursor;
  std::vector<Segment> sources;
  sources.reserve(entries.size());
  // Built after the loop because advancing the deletes can change e.meta, and no alive sets are
  // passed to the merger separately.
  for (const SegmentEntry& e : entries) sources.emplace_back(index, e.meta);
  // The sources are checked even when their metas count no alive document: they go once this succeeds.
  auto merger = open_index_merger(std::make_shared<const Schema>(index.schema()), sources);
  if (!merger) return fail(merger.error());
  // Success without an entry tells end_merge to remove the sources and put nothing in their place.
  // Returning here also avoids creating files for an empty segment.
  if (merger->max_doc == 0) return std::optional<SegmentEntry>{};
  Segment merged = index.new_segment();
  auto serializer = SegmentSerializer::open(merged);
  if (!serializer) return fail(serializer.error());
  auto count = merge_segments(*merger, std::move(*serializer));
  if (!count) return fail(count.error());
  Segment done = merged.with_max_doc(*count);
  return std::optional<SegmentEntry>(SegmentEntry{done.meta(), std::move(cursor), std::nullopt});
}

SegmentUpdater::SegmentUpdater(Index index, IndexMeta meta, std::shared_ptr<OpstampCounter> opstamps)
    : index_(std::move(index)),
      opstamps_(std::move(opstamps)),
      policy_(std::make_shared<const LogMergePolicy>()),
      committed_meta_(std::make_shared<const IndexMeta>(std::move(meta))) {}

Result<std::shared_ptr<SegmentUpdater>> SegmentUpdater::create(Index index, std::vector<SegmentEntry> committed,
                                                                IndexMeta meta,
                                                                std::shared_ptr<OpstampCounter> opstamps,
                                                                std::size_t merge_threads) {
  // The constructor is private, so make_shared cannot be used; shared ownership is needed because
  // the tasks call shared_from_this.
  std::shared_ptr<SegmentUpdater> updater(new SegmentUpdater(std::move(index), std::move(meta), std::move(opstamps)));
  for (SegmentEntry& e : committed) {
    SegmentId id = e.meta.id();
    updater->committed_.insert_or_assign(id, std::move(e));
  }
  // One thread is what makes the register tasks run one after another; commit_task relies on that
  // when it clears the registers.
  auto pool = TaskPool::create(1, "segment_updater", false, false);
  if (!pool) return fail(QuarrixError::system_error("Failed to spawn segment updater thread"));
  updater->updater_pool_ = std::move(*pool);
  auto merges = TaskPool::create(merge_threads, "merge_thread_", true, true);
  if (!merges) {
    // The updater pool is already running and has to be stopped before the half-built updater is
    // dropped.
    updater->updater_pool_->stop();
    return fail(QuarrixError::system_error("Failed to spawn segment merging thread"));
  }
  updater->merge_pool_ = std::move(*merges);
  return updater;
}

SegmentUpdater::~SegmentUpdater() = default;

void SegmentUpdater::shutdown() {
  // Merges end first: a merge waits for its end-merge task on the updater thread.
  if (merge_pool_) merge_pool_->stop();
  if (updater_pool_) updater_pool_->stop();
}

template <typename T, typename F>
FutureResult<T> SegmentUpdater::schedule(F task) {
  auto [future, sender] =
      FutureResult<T>::pending("A segment_updater future did not succeed. This should never happen.");
  // A promise can only be moved; holding it by shared pointer keeps it from making the lambda
  // uncopyable.
  auto shared_sender = std::make_shared<std::promise<Result<T>>>(std::move(sender));
  // Capturing self keeps the updater alive while a task is queued or running.
  updater_pool_->submit([self = shared_from_this(), task = std::move(task), shared_sender]() mutable {
    shared_sender->set_value(task(*self));
  });
  return std::move(future);
}

FutureResult<void> SegmentUpdater::schedule_add_segment(SegmentEntry entry) {
  // This looks at the flag only when scheduling. A task queued before kill() still runs, but
  // save_metas tests the flag again before writing meta.json.
  if (is_killed()) return FutureResult<void>::failed(QuarrixError::system_error("Segment updater killed"));
  return schedule<void>([entry = std::move(entry)](SegmentUpdater& u) mutable { return u.add_segment_task(std::move(entry)); });
}

FutureResult<Opstamp> SegmentUpdater::schedule_commit(Opstamp opstamp, std::optional<std::string> payload) {
  if (is_killed()) return FutureResult<Opstamp>::failed(QuarrixError::system_error("Segment updater killed"));
  return schedule<Opstamp>(
      [opstamp, payload = std::move(payload)](SegmentUpdater& u) mutable { return u.commit_task(opstamp, std::move(payload)); });
}

std::shared_ptr<const IndexMeta> SegmentUpdater::load_index_meta_snapshot() const {
  std::shared_lock guard(meta_lock_);
  // The caller gets shared ownership of an immutable meta, which stays valid after a later save
  // replaces the pointer.
  return committed_meta_;
}

void SegmentUpdater::set_merge_policy(std::shared_ptr<const MergePolicy> policy) {
  std::unique_lock guard(policy_lock_);
  policy_ = std::move(policy);
}

std::shared_ptr<const MergePolicy> SegmentUpdater::merge_policy() const {
  std::shared_lock guard(policy_lock_);
  return policy_;
}

std::vector<SegmentMeta> SegmentUpdater::uncommitted_metas() const {
  std::shared_lock guard(manager_lock_);
  std::vector<SegmentMeta> out;
  for (const auto& [id, e] : uncommitted_) out.push_back(e.meta);
  return out;
}

std::vector<SegmentMeta> SegmentUpdater::committed_metas() const {
  std::shared_lock guard(manager_lock_);
  std::vector<SegmentMeta> out;
  for (const auto& [id, e] : committed_) out.push_back(e.meta);
  return out;
}

void SegmentUpdater::wait_merging_threads() const {
  for (;;) {
    // Polling also covers follow-up merges: end_merge calls consider_merges while its own
    // operation is still alive, so a new merge is registered before the old one disappears and the
    // list does not look empty in between. Calling this from a merge thread would wait for that
    // thread's own operation.
    if (ids_in_merge().empty()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::vector<SegmentId> SegmentUpdater::ids_in_merge() const {
  std::lock_guard guard(merges_lock_);
  std::vector<SegmentId> ids;
  for (const auto& weak : merges_) {
    // An expired pointer belongs to a finished or failed merge, so its segments are free again.
    if (auto op = weak.lock()) ids.insert(ids.end(), op->segment_ids.begin(), op->segment_ids.end());
  }
  return ids;
}

Status SegmentUpdater::add_segment_task(SegmentEntry entry) {
  {
    std::unique_lock guard(manager_lock_);
    SegmentId id = entry.meta.id();
    uncommitted_.insert_or_assign(id, std::move(entry));
  }
  // The lock must be released first, since consider_merges takes manager_lock_ itself and a
  // shared_mutex cannot be locked twice by one thread.
  consider_merges();
  return {};
}

Status SegmentUpdater::save_metas(std::vector<SegmentMeta> metas, Opstamp opstamp, std::optional<std::string> payload) {
  if (is_killed()) return fail(QuarrixError::system_error("Segment updater killed"));
  // Largest segment first: max_doc values 10, 500, 40 are saved as 500, 40, 10, and equal ones
  // keep their incoming order.
  std::stable_sort(metas.begin(), metas.end(),
                   [](const SegmentMeta& a, const SegmentMeta& b) { return a.max_doc() > b.max_doc(); });
  auto meta = std::make_shared<IndexMeta>();
  meta->index_settings = index_.settings();
  meta->segments = std::move(metas);
  meta->schema = index_.schema();
  meta->opstamp = opstamp;
  meta->payload = std::move(payload);
  // The file is saved before the snapshot is swapped, so a failed save leaves readers with the
  // previous meta.
  if (auto st = save_index_meta(*meta, index_.directory()); !st) return st;
  std::unique_lock guard(meta_lock_);
  committed_meta_ = std::move(meta);
  return {};
}

Status SegmentUpdater::save_committed_meta(Opstamp opstamp, std::optional<std::string> payload) {
  std::vector<SegmentMeta> metas;
  {
    std::unique_lock guard(manager_lock_);
    std::erase_if(committed_, [this](const auto& kv) { return holds_no_alive_document(index_, kv.second.meta); });
    // The metas are copied out so that the lock is free again before meta.json is written.
    for (const auto& [id, e] : committed_) metas.push_back(e.meta);
  }
  return save_metas(std::move(metas), opstamp, std::move(payload));
}

Result<Opstamp> SegmentUpdater::commit_task(Opstamp opstamp, std::optional<std::string> payload) {
  std::vector<SegmentEntry> entries;
  {
    std::shared_lock guard(manager_lock_);
    // Works on copies of both registers, so a failure while advancing deletes leaves the registers
    // as they were.
    for (const auto& [id, e] : uncommitted_) entries.push_back(e);
    for (const auto& [id, e] : committed_) entries.push_back(e);
  }
  for (SegmentEntry& e : entries) {
    if (auto st = advance_segment_deletes(Segment(index_, e.meta), e, opstamp); !st) return fail(st.error());
  }
  // With alive counts 5, 0 and 2, the middle entry is dropped if its files open without error;
  // otherwise it stays and is saved with the others.
  std::erase_if(entries, [this](const SegmentEntry& e) { return holds_no_alive_document(index_, e.meta); });
  // The registers change only once meta.json holds the new state: a failed save leaves the new segments
  // uncommitted, so that no later save (after a merge) publishes them under the old commit.
  std::vector<SegmentMeta> metas;
  for (const SegmentEntry& e : entries) metas.push_back(e.meta);
  if (auto st = save_metas(std::move(metas), opstamp, std::move(payload)); !st) return fail(st.error());
  {
    std::unique_lock guard(manager_lock_);
    // Clearing cannot lose a segment added since the copies were made, because adding is also a
    // task on this thread.
    uncommitted_.clear();
    committed_.clear();
    for (SegmentEntry& e : entries) {
      SegmentId id = e.meta.id();
      committed_.insert_or_assign(id, std::move(e));
    }
  }
  // Has to follow the register change: metas still held there would keep their files in the living
  // set.
  collect_garbage();
  consider_merges();
  return opstamp;
}

void SegmentUpdater::collect_garbage() {
  auto result = managed_directory_garbage_collect(index_);
  // Failures are logged and not returned, so they do not turn a finished commit or merge into an
  // error.
  if (!result) {
    log_background_error("garbage collection failed", result.error());
    return;
  }
  for (const auto& path : result->failed_to_delete_files) {
    std::fprintf(stderr, "quarrix: garbage collection could not delete %s\n", path_diagnostic(path).c_str());
  }
}

void SegmentUpdater::consider_merges() {
  std::vector<SegmentId> in_merge = ids_in_merge();
  const auto free = [&](const SegmentId& id) { return std::find(in_merge.begin(), in_merge.end(), id) == in_merge.end(); };
  std::vector<SegmentMeta> committed;
  std::vector<SegmentMeta> uncommitted;
  {
    std::shared_lock guard(manager_lock_);
    for (const auto& [id, e] : committed_) {
      if (free(id)) committed.push_back(e.meta);
    }
    for (const auto& [id, e] : uncommitted_) {
      if (free(id)) uncommitted.push_back(e.meta);
    }
  }
  for (auto* list : {&committed, &uncommitted}) {
    // Rewriting a lone segment without deletes would gain nothing. A lone segment with deletes
    // stays on offer, since a merge of just that one drops its deleted documents.
    if (list->size() == 1 && list->front().num_deleted_docs() == 0) list->clear();
  }
  std::shared_ptr<const MergePolicy> policy = merge_policy();
  std::vector<std::shared_ptr<MergeOperation>> operations;
  // Uncommitted segments may take in all deletes stamped so far, so their target is a fresh stamp.
  // With the counter at 57 and the last commit at 40, they merge up to 57 and the counter moves to
  // 58, even if no candidate turns up.
  const Opstamp uncommitted_target = opstamps_->next_opstamp();
  for (MergeCandidate& c : policy->compute_merge_candidates(uncommitted)) {
    operations.push_back(std::make_shared<MergeOperation>(MergeOperation{std::move(c.segment_ids), uncommitted_target}));
  }
  // Committed segments stop at the last commit's stamp, 40 in that example; going further would
  // publish deletes that are not committed yet.
  const Opstamp committed_target = load_index_meta_snapshot()->opstamp;
  for (MergeCandidate& c : policy->compute_merge_candidates(committed)) {
    operations.push_back(std::make_shared<MergeOperation>(MergeOperation{std::move(c.segment_ids), committed_target}));
  }
  for (auto& op : operations) start_merge(std::move(op));
}

void SegmentUpdater::start_merge(std::shared_ptr<MergeOperation> operation) {
  // Without this test an empty list would pass all_of below and match the first register.
  if (operation->segment_ids.empty()) throw std::logic_error("Segment_ids cannot be empty.");
  std::vector<SegmentEntry> entries;
  {
    std::shared_lock guard(manager_lock_);
    for (const SegmentRegister* reg : {&uncommitted_, &committed_}) {
      // All ids must be in the same register because the result goes back into just one; a mixture
      // is logged and not merged.
      const bool all = std::all_of(operation->segment_ids.begin(), operation->segment_ids.end(),
                                   [&](const SegmentId& id) { return reg->contains(id); });
      if (!all) continue;
      // The copied entries hold the source metas, which keeps the source files out of garbage
      // collection while the merge reads them.
      for (const SegmentId& id : operation->segment_ids) entries.push_back(reg->at(id));
      break;
    }
  }
  if (entries.empty()) {
    log_background_error("merge not started",
                         QuarrixError::invalid_argument(
                             "Merge operation sent for segments that are not all uncommitted or committed."));
    return;
  }
  {
    std::lock_guard guard(merges_lock_);
    std::erase_if(merges_, [](const auto& w) { return w.expired(); });
    // Recorded before the submit, so the next consider_merges already sees these ids as taken. The
    // list holds weak pointers: the ids become free when the merge thread and its end-merge task
    // let go of the operation, on failure too.
    merges_.push_back(operation);
  }
  merge_pool_->submit([self = shared_from_this(), operation, entries = std::move(entries)]() mutable {
    self->merge_thread_main(std::move(operation), std::move(entries));
  });
}

void SegmentUpdater::merge_thread_main(std::shared_ptr<MergeOperation> operation, std::vector<SegmentEntry> entries) {
  Result<std::optional<SegmentEntry>> merged = fail(QuarrixError::system_error("Merge operation failed."));
  try {
    // Moving the entries in lets the job release the source metas when it returns; kept here, they
    // would still count as living when end_merge collects garbage.
    merged = merge_segments_job(index_, std::move(entries), operation->target_opstamp);
  } catch (const std::exception& e) {
    // The registers are untouched at this point, so a failed merge leaves its sources in use, and
    // returning makes them available to later merges.
    log_background_error("merge", QuarrixError::system_error(std::string("Merge thread panicked: ") + e.what()));
    return;
  } catch (...) {
    log_background_error("merge", QuarrixError::system_error("Merge thread panicked: UNKNOWN"));
    return;
  }
  if (!merged) {
    log_background_error("merge failed", merged.error());
    return;
  }
  // After a kill the merged segment is dropped and the registers keep the sources.
  if (is_killed()) return;
  auto ended = schedule<void>([operation, entry = std::move(*merged)](SegmentUpdater& u) mutable {
    return u.end_merge(operation, std::move(entry));
  });
  // Only the merge thread blocks here; the updater thread stays free to run the task. The wait
  // also keeps the ids marked as in merge until the splice is done.
  if (auto st = ended.wait(); !st) log_background_error("ending a merge failed", st.error());
}

Status SegmentUpdater::end_merge(const std::shared_ptr<MergeOperation>& operation, std::optional<SegmentEntry> entry) {
  // Only the stamp and payload of the committed meta are kept: holding the meta itself would keep the
  // merged-away segments alive for the garbage collection below.
  Opstamp committed_opstamp = 0;
  std::optional<std::string> committed_payload;
  {
    auto previous = load_index_meta_snapshot();
    committed_opstamp = previous->opstamp;
    committed_payload = previous->payload;
  }
  if (entry) {
    // A commit may have run during the merge, past the merge's target. The cursor is copied so
    // that looking at the next delete does not move the entry's own.
    DeleteQueueCursor cursor = entry->delete_cursor;
    const DeleteOperation* op = cursor.current();
    // With target 40 and a commit at 60 during the merge, a pending delete stamped 52 brings the
    // merged segment up to 60; one stamped 75 belongs to a later commit and is left.
    if (op != nullptr && op->opstamp < committed_opstamp) {
      if (auto st = advance_segment_deletes(Segment(index_, entry->meta), *entry, committed_opstamp); !st) return st;
    }
  }
  bool sources_committed = false;
  {
    std::unique_lock guard(manager_lock_);
    SegmentRegister* reg = nullptr;
    // The register is looked up again because a commit during the merge can have moved the sources
    // from uncommitted to committed.
    for (SegmentRegister* r : {&uncommitted_, &committed_}) {
      if (std::all_of(operation->segment_ids.begin(), operation->segment_ids.end(),
                      [&](const SegmentId& id) { return r->contains(id); })) {
        reg = r;
        break;
      }
    }
    // A commit can also have dropped a source that became empty. The merged segment is then
    // discarded and the remaining sources stay as they are.
    if (reg == nullptr) {
      return fail(QuarrixError::invalid_argument(
          "The segments that were merged could not be found in the SegmentManager. This is not necessarily a bug, "
          "and can happen after a rollback for instance."));
    }
    sources_committed = reg == &committed_;
    // Removal and insertion share one exclusive lock, so a reader does not see the sources
    // together with their merged segment, nor both missing.
    for (const SegmentId& id : operation->segment_ids) reg->erase(id);
    if (entry) {
      SegmentId id = entry->meta.id();
      reg->insert_or_assign(id, std::move(*entry));
    }
  }
  // Uncommitted sources are not in meta.json, so nothing needs saving for them. For committed ones
  // the stamp and payload are written back unchanged, as a merge is not a commit.
  if (sources_committed) {
    if (auto st = save_committed_meta(committed_opstamp, std::move(committed_payload)); !st) return st;
  }
  // The merged segment has its own id, which is not in merge, so it can be a candidate straight
  // away.
  consider_merges();
  collect_garbage();
  return {};
}

}  // namespace quarrix
