/*
 * Runs curl transfers and small jobs on worker threads, each with its own multi handle. A caller's
 * thread queues work under the chosen worker's mutex and wakes it. The worker's loop takes over
 * both queues in one go, runs the jobs, adds the handles, drives curl and reports ended transfers
 * through their callbacks. Only the queues and the stop flag are shared under the mutex; the map
 * of active transfers belongs to the worker's thread alone.
 */
#include "platform/s3/s3_runtime.hpp"

#include "platform/s3/curl_library.hpp"

#include <stdlib.h>

#include <charconv>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace plat::s3 {

struct S3Runtime::Worker {
  CURLM* multi = nullptr;
  std::thread thread;
  std::mutex mu;
  std::vector<std::function<void()>> jobs;
  std::vector<std::pair<CURL*, std::function<void(CURLcode)>>> adds;
  bool stop = false;
  std::unordered_map<CURL*, std::function<void(CURLcode)>> active;

  // Ends a sleeping multi_poll early, or makes the next one return at once, so work queued just
  // before the worker sleeps is not left waiting. It is the one multi call made from other threads
  // while the worker runs.
  void wake() { curl().multi_wakeup(multi); }

  void finish_done() {
    int queued = 0;
    while (CURLMsg* msg = curl().multi_info_read(multi, &queued)) {
      if (msg->msg != CURLMSG_DONE) continue;
      CURL* easy = msg->easy_handle;
      // Read before the handle is removed: the message is owned by the multi handle and does not
      // survive the removal.
      const CURLcode code = msg->data.result;
      curl().multi_remove_handle(multi, easy);
      auto it = active.find(easy);
      if (it == active.end()) continue;
      // The callback is moved out and the entry erased before the call, because the callback then
      // owns the easy handle and may free or reuse it.
      auto done = std::move(it->second);
      active.erase(it);
      done(code);
    }
  }

  void run() {
    for (;;) {
      // The queues are swapped out so that jobs and callbacks run without the lock; one that
      // queues more work on this same worker would otherwise deadlock.
      std::vector<std::function<void()>> my_jobs;
      std::vector<std::pair<CURL*, std::function<void(CURLcode)>>> my_adds;
      bool stopping = false;
      {
        std::lock_guard lock(mu);
        my_jobs.swap(jobs);
        my_adds.swap(adds);
        stopping = stop;
      }
      for (auto& job : my_jobs) job();
      for (auto& [easy, done] : my_adds) {
        if (curl().multi_add_handle(multi, easy) != CURLM_OK) {
          done(CURLE_FAILED_INIT);
          continue;
        }
        active.emplace(easy, std::move(done));
      }
      // A stopping worker leaves only after a round that found both queues empty, so work queued
      // before the stop is still taken up.
      if (stopping && my_jobs.empty() && my_adds.empty()) break;
      int running = 0;
      curl().multi_perform(multi, &running);
      finish_done();
      long wait_ms = 1000;
      if (!active.empty()) {
        long t = -1;
        // With transfers active, t = -1 (no timer) gives 50 ms, 200 gives 50, and 10 stays 10.
        // With none, the sleep is up to 1000 ms.
        curl().multi_timeout(multi, &t);
        // Short waits while transfers run: their idle checks happen when curl is driven.
        wait_ms = (t < 0 || t > 50) ? 50 : t;
      }
      curl().multi_poll(multi, nullptr, 0, static_cast<int>(wait_ms), nullptr);
    }
    // Transfers still active at the stop are ended with an abort code, so their callbacks run too.
    for (auto& [easy, done] : active) {
      curl().multi_remove_handle(multi, easy);
      done(CURLE_ABORTED_BY_CALLBACK);
    }
    active.clear();
  }
};

namespace {

std::once_flag g_curl_init_once;
CURLcode g_curl_init = CURLE_OK;

Error runtime_error(const std::string& cause) {
  return Error("could not create the asynchronous runtime for S3: " + cause);
}

// A requested count of 0 becomes 1. In the variable, "8" is accepted, while "8x", "0", "5000" and
// an empty text are errors, not a silent fallback. The hardware count may be reported as 0, hence
// the last max.
Result<unsigned> workers_to_start(std::optional<unsigned> requested) {
  if (requested) return std::max(1u, *requested);
  if (const char* v = ::getenv(kWorkerCountVariable)) {
    const std::string_view text(v);
    unsigned n = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc() || end != text.data() + text.size() || n < 1 || n > 1024) {
      return fail(std::string(kWorkerCountVariable) + " must be a whole number from 1 to 1024, got \"" +
                  std::string(text) + "\"");
    }
    return n;
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

Result<std::shared_ptr<S3Runtime>> S3Runtime::create(std::optional<unsigned> workers) {
  auto count = workers_to_start(workers);
  if (!count) return fail(runtime_error(count.error().message()));
  // curl is loaded here, at the first S3 use, not when the program starts.
  if (const auto& lib = process_curl(); !lib) return fail(runtime_error(lib.error().message()));
  std::call_once(g_curl_init_once, [] { g_curl_init = curl().global_init(CURL_GLOBAL_DEFAULT); });
  if (g_curl_init != CURLE_OK) return fail(runtime_error(curl().easy_strerror(g_curl_init)));

  std::shared_ptr<S3Runtime> rt(new S3Runtime());
  for (unsigned i = 0; i < *count; ++i) {
    auto w = std::make_unique<Worker>();
    w->multi = curl().multi_init();
    if (w->multi == nullptr) return fail(runtime_error("curl_multi_init failed"));
    try {
      w->thread = std::thread([raw = w.get()] { raw->run(); });
    } catch (const std::system_error& e) {
      // This worker is not in workers_ yet, so the destructor of `rt` would not clean up its multi
      // handle.
      curl().multi_cleanup(w->multi);
      return fail(runtime_error(e.what()));  // the workers made so far stop with `rt`
    }
    rt->workers_.push_back(std::move(w));
  }
  return rt;
}

S3Runtime::~S3Runtime() {
  // All workers are told to stop before any is joined, so they wind down side by side. A multi
  // handle is freed only once its thread has ended.
  for (auto& w : workers_) {
    {
      std::lock_guard lock(w->mu);
      w->stop = true;
    }
    w->wake();
  }
  for (auto& w : workers_) {
    if (w->thread.joinable()) w->thread.join();
    curl().multi_cleanup(w->multi);
  }
}

// Round robin: with 4 workers, calls 0 to 5 go to workers 0, 1, 2, 3, 0, 1. Relaxed order is
// enough because the worker's mutex, not this counter, publishes the work.
S3Runtime::Worker& S3Runtime::pick() { return *workers_[next_.fetch_add(1, std::memory_order_relaxed) % workers_.size()]; }

void S3Runtime::post(std::function<void()> job) {
  Worker& w = pick();
  {
    std::lock_guard lock(w.mu);
    w.jobs.push_back(std::move(job));
  }
  w.wake();
}

void S3Runtime::start_transfer(CURL* easy, std::function<void(CURLcode)> done) {
  Worker& w = pick();
  {
    std::lock_guard lock(w.mu);
    w.adds.emplace_back(easy, std::move(done));
  }
  w.wake();
}

const Result<std::shared_ptr<S3Runtime>>& process_runtime() {
  static const Result<std::shared_ptr<S3Runtime>> slot = S3Runtime::create();
  return slot;
}

}  // namespace plat::s3
