/*
 * Builds searchers over the committed segments and swaps in a new one at each successful reload.
 * The first build and later reloads take the same path: open the segments under the meta lock,
 * number and register a generation, create the searcher and warm it, and only then publish it.
 * Warmers are held weakly, and a background thread, started by the first warming that finds a live
 * one, tells them to collect once a warmed generation has gone. A reload may come from the owner
 * or from the directory watch, and a failed one leaves the published searcher in place.
 */
#include "quarrix/src/index/index_reader.hpp"

#include <chrono>
#include <condition_variable>
#include <iostream>
#include <set>
#include <thread>
#include <unordered_set>

#include "quarrix/common/lock_spec.hpp"

namespace quarrix {
namespace {

// Ends the collector thread when the warming state goes.
struct CollectorStop {
  // Kept in an object of its own, shared with the thread, so the thread can sleep on it without
  // keeping the warming state alive.
  std::mutex mutex;
  std::condition_variable cv;
  bool stop = false;
};

// Has to be owned by a shared_ptr: the collector thread gets its reference from weak_from_this()
// and ends when that reference can no longer be locked.
struct WarmingState : std::enable_shared_from_this<WarmingState> {
  WarmingState(std::size_t threads, std::vector<std::weak_ptr<Warmer>> warmers, SearcherGenerationInventory registry)
      : warming_threads(threads), warmers(std::move(warmers)), registry(std::move(registry)) {}
  WarmingState(const WarmingState&) = delete;
  WarmingState& operator=(const WarmingState&) = delete;

  ~WarmingState() {
    // The thread exists only if some warming found a live warmer.
    if (!collector.joinable()) return;
    {
      std::lock_guard lock(stop->mutex);
      // Set under the mutex so that the thread cannot test the flag, miss the change and then
      // sleep through the notification.
      stop->stop = true;
    }
    stop->cv.notify_all();
    // The collector itself may let go of the last reference during a pass.
    if (collector.get_id() == std::this_thread::get_id()) {
      // A thread cannot join itself. Once detached, it returns to its loop, finds the stop flag
      // set through its own reference and ends.
      collector.detach();
    } else {
      collector.join();
    }
  }

  // Guards the warmers, the warmed generations and the start of the collector. It is held for a
  // whole warming or collection, so the two never overlap.
  std::mutex mutex;
  std::size_t warming_threads;
  std::vector<std::weak_ptr<Warmer>> warmers;
  std::thread collector;
  std::shared_ptr<CollectorStop> stop = std::make_shared<CollectorStop>();
  std::unordered_set<std::uint64_t> warmed_generations;
  SearcherGenerationInventory registry;

  // Under `mutex`.
  std::vector<std::shared_ptr<Warmer>> prune_warmers() {
    std::vector<std::shared_ptr<Warmer>> live;
    std::vector<std::weak_ptr<Warmer>> kept;
    for (const auto& w : warmers) {
      if (auto s = w.lock()) {
        live.push_back(std::move(s));
        kept.push_back(w);
      }
    }
    warmers = std::move(kept);
    return live;
  }

  void collect_pass() {
    std::lock_guard lock(mutex);
    const auto live = registry.list();
    std::unordered_set<std::uint64_t> live_ids;
    for (const auto& g : live) live_ids.insert(g->generation_id());
    bool all_live = true;
    for (std::uint64_t id : warmed_generations) {
      // One dead generation is enough to go on. With warmed {3, 4} and live {4, 5}, 3 is gone, so
      // the warmers collect and the set becomes {4, 5}; with warmed {4} nothing happens.
      if (!live_ids.contains(id)) all_live = false;
    }
    if (all_live) return;
    for (const auto& w : prune_warmers()) w->collect(live);
    // Comes after the calls on purpose: if a warmer throws, the old set stays, the dead generation
    // is still in it, and the next pass tries again.
    warmed_generations = std::move(live_ids);
  }

  Status start_collector() {
    // The thread must not hold a strong reference while it waits, or the destructor that stops it
    // would never run.
    std::weak_ptr<WarmingState> weak = weak_from_this();
    std::shared_ptr<CollectorStop> stopper = stop;
    try {
      collector = std::thread([weak, stopper] {
        pthread_setname_np(pthread_self(), "quarrix-warm-gc");
        auto next = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        for (;;) {
          {
            std::unique_lock lock(stopper->mutex);
            // Returns true once a stop is requested and false when the deadline passes, which is
            // the signal for a pass.
            if (stopper->cv.wait_until(lock, next, [&] { return stopper->stop; })) return;
          }
          // The next deadline is set before the pass runs, so a pass of 0.3 s is followed by about
          // 0.7 s of waiting.
          next = std::max(std::chrono::steady_clock::now(), next) + std::chrono::seconds(1);
          auto state = weak.lock();
          if (!state) return;
          try {
            state->collect_pass();
          } catch (...) {
            // A failing warmer does not end collection.
          }
        }
      });
    } catch (const std::system_error&) {
      return fail(QuarrixError::system_error("Failed to spawn warmer GC thread"));
    }
    return {};
  }

  Status warm(const Searcher& searcher) {
    std::lock_guard lock(mutex);
    auto live = prune_warmers();
    // With no live warmer, no thread is started and the generation is not recorded.
    if (live.empty()) return {};
    if (!collector.joinable()) {
      auto started = start_collector();
      if (!started) return started;
    }
    // Recorded before the warmers run, so what they prepared can still be collected if one of them
    // fails halfway.
    warmed_generations.insert(searcher.generation().generation_id());
    // No more threads than warmers: a setting of 4 with 2 live warmers gives a pool of 2, and a
    // single warmer runs on the single-threaded executor.
    const std::size_t threads = std::min(warming_threads, live.size());
    Executor executor = Executor::single_thread();
    if (threads >= 2) {
      auto pooled = Executor::pooled(threads, "quarrix-warm-");
      if (!pooled) return fail(pooled.error());
      executor = std::move(*pooled);
    }
    auto done = executor.map(
        [&searcher](const std::shared_ptr<Warmer>& w) -> Result<bool> {
          auto r = w->warm(searcher);
          if (!r) return fail(r.error());
          return true;
        },
        std::move(live));
    if (!done) return fail(done.error());
    return {};
  }
};

Result<Searcher> create_searcher(const Index& index, std::size_t store_cache_blocks, WarmingState& warming,
                                 std::atomic<std::uint64_t>& counter, const SearcherGenerationInventory& registry) {
  std::vector<std::shared_ptr<const SegmentReader>> readers;
  {
    // The lock covers both reading the segment list and opening the segments. The block ends
    // before the warming, so slow warmers do not hold it.
    auto lock = index.directory().acquire_lock(META_LOCK());
    if (!lock) return fail(QuarrixError::lock_failure(std::move(lock.error()), std::nullopt));
    auto segments = index.searchable_segments();
    if (!segments) return fail(segments.error());
    readers.reserve(segments->size());
    for (const Segment& segment : *segments) {
      auto reader = SegmentReader::open(segment);
      if (!reader) return fail(reader.error());
      readers.push_back(std::move(*reader));
    }
  }
  // Taken only after the segments have opened. A failure further down still uses up a number, so
  // ids grow but may have gaps.
  const std::uint64_t id = counter.fetch_add(1);
  GenerationSegments segments;
  for (const auto& r : readers) segments[r->segment_id()] = r->delete_opstamp();
  // Registered before the warming, because collect_pass() treats a warmed id that is missing from
  // the registry as dead.
  auto generation = registry.track(SearcherGeneration(id, std::move(segments)));
  auto searcher = Searcher::create(std::make_shared<const Schema>(index.schema()), index, std::move(readers),
                                   std::move(generation), store_cache_blocks);
  if (!searcher) return fail(searcher.error());
  // A failed warming discards the searcher, so a reload then keeps the one already published.
  auto warmed = warming.warm(*searcher);
  if (!warmed) return fail(warmed.error());
  return std::move(*searcher);
}

}  // namespace

// The state behind an IndexReader. The watch callback refers to it weakly, and reloads can reach
// it from there as well as from the owner.
struct ReaderCore {
  ReaderCore(Index index, std::size_t store_cache_blocks, std::shared_ptr<WarmingState> warming,
             SearcherGenerationInventory registry)
      : index(std::move(index)),
        store_cache_blocks(store_cache_blocks),
        warming(std::move(warming)),
        registry(std::move(registry)) {}

  Index index;
  std::size_t store_cache_blocks;
  std::shared_ptr<WarmingState> warming;
  // Atomic so that searcher() can load it while a reload stores a new one, without a lock on
  // either side.
  std::atomic<std::shared_ptr<const Searcher>> current;
  std::atomic<std::uint64_t> counter{0};
  SearcherGenerationInventory registry;
  mutable std::mutex error_mutex;
  std::optional<QuarrixError> last_error;

  Status reload() {
    auto searcher = create_searcher(index, store_cache_blocks, *warming, counter, registry);
    if (!searcher) {
      // The current searcher stays; the failure is kept for the owner and written to the log.
      std::cerr << "quarrix: reloading the index reader failed, keeping the current searcher: "
                << searcher.error().text() << "\n";
      std::lock_guard lock(error_mutex);
      last_error = searcher.error();
      return fail(searcher.error());
    }
    // Searchers handed out earlier stay on their old generation; only later calls to searcher()
    // see the new one.
    current.store(std::make_shared<const Searcher>(std::move(*searcher)));
    std::lock_guard lock(error_mutex);
    last_error.reset();
    return {};
  }
};

Result<IndexReader> IndexReaderBuilder::try_build() && {
  // The copies given to the warming state and the core must refer to the same list of generations,
  // since collect_pass() judges what is alive by its own copy.
  SearcherGenerationInventory registry;
  auto warming = std::make_shared<WarmingState>(warming_threads, std::move(warmers), registry);
  auto core = std::make_shared<ReaderCore>(index, store_cache_blocks, warming, registry);
  // Built before the watch is set up, so a reader never exists without a current searcher, and a
  // failure here is returned to the caller.
  auto first = create_searcher(core->index, store_cache_blocks, *warming, core->counter, registry);
  if (!first) return fail(first.error());
  core->current.store(std::make_shared<const Searcher>(std::move(*first)));
  WatchRegistration registration;
  if (reload_mode == ReloadMode::OnCommit) {
    // The callback holds the reader weakly: once the reader is dropped, a change seen later (or the
    // watcher's first look at meta.json) reloads nothing and leaves the folder alone.
    auto watched = core->index.directory().watch([weak = std::weak_ptr<ReaderCore>(core)] {
      // The result can be dropped because reload() keeps a failure for last_reload_error().
      if (auto live = weak.lock()) (void)live->reload();
    });
    if (!watched) return fail(watched.error());
    registration = std::move(*watched);
  }
  return IndexReader(std::move(core), std::move(registration));
}

Result<IndexReader> Index::reader() const { return IndexReaderBuilder::from_index(*this).try_build(); }

Searcher IndexReader::searcher() const { return *core_->current.load(); }

Status IndexReader::reload() const { return core_->reload(); }

std::optional<QuarrixError> IndexReader::last_reload_error() const {
  // Held until the returned copy has been made, since a reload may replace the error at the same
  // time.
  std::lock_guard lock(core_->error_mutex);
  return core_->last_error;
}

const SearcherGenerationInventory& IndexReader::generations() const { return core_->registry; }

}  // namespace quarrix
