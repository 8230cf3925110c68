/*
 * Registers generations through weak pointers and counts the live ones with a custom deleter.
 * Tracking raises the count and adds an entry; releasing the last holder lowers it and wakes those
 * waiting on the count. One mutex guards both the count and the entries, and copies of the
 * inventory share the same state.
 */
#include "quarrix/src/index/searcher_generation.hpp"

#include <algorithm>

namespace quarrix {

std::string generation_segments_diagnostic(const GenerationSegments& segments) {
  std::string out = "{";
  bool first = true;
  for (const auto& [id, opstamp] : segments) {
    if (!first) out += ", ";
    first = false;
    out += "Seg(\"" + id.short_uuid_string() + "\"): ";
    out += opstamp ? "Some(" + std::to_string(*opstamp) + ")" : std::string("None");
  }
  return out + "}";
}

SearcherGenerationInventory::SearcherGenerationInventory() : state_(std::make_shared<State>()) {}

std::shared_ptr<const SearcherGeneration> SearcherGenerationInventory::track(SearcherGeneration generation) const {
  // The deleter holds the state weakly: the state's own weak entries keep each generation's control
  // block, and with it the deleter, so a strong hold would keep the state alive for ever.
  std::weak_ptr<State> weak_state = state_;
  // Created before the mutex is taken: should adding the entry throw, the lock is released first
  // and the deleter can then take the same mutex without deadlock.
  std::shared_ptr<const SearcherGeneration> tracked(new SearcherGeneration(std::move(generation)),
                                                    [weak_state](const SearcherGeneration* g) {
                                                      // When the inventory's state is already gone there
                                                      // is nothing to count down, and the generation is
                                                      // merely deleted.
                                                      if (auto state = weak_state.lock()) {
                                                        {
                                                          std::lock_guard lock(state->mutex);
                                                          --state->live;
                                                        }
                                                        // Notifies after the inner block has released the
                                                        // mutex, so a woken waiter can take it at once; the
                                                        // locked `state` keeps the condition variable alive
                                                        // meanwhile.
                                                        state->changed.notify_all();
                                                      }
                                                      delete g;
                                                    });
  std::lock_guard lock(state_->mutex);
  ++state_->live;
  // Forget the entries of generations already gone before adding the new one.
  std::erase_if(state_->entries, [](const auto& w) { return w.expired(); });
  state_->entries.push_back(tracked);
  return tracked;
}

std::vector<std::shared_ptr<const SearcherGeneration>> SearcherGenerationInventory::list() const {
  std::vector<std::shared_ptr<const SearcherGeneration>> out;
  std::lock_guard lock(state_->mutex);
  for (const auto& w : state_->entries) {
    // Expired entries are skipped here and erased only by the next track(). The returned pointers
    // are holders themselves, so a kept list keeps its generations live.
    if (auto g = w.lock()) out.push_back(std::move(g));
  }
  return out;
}

std::size_t SearcherGenerationInventory::num_live() const {
  std::lock_guard lock(state_->mutex);
  return state_->live;
}

bool SearcherGenerationInventory::wait_for_live_count(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  // The count is tested before sleeping, so a wait already satisfied returns immediately. It must
  // match exactly: with 1 live, a wait for 0 goes on until that one is released.
  return state_->changed.wait_for(lock, timeout, [&] { return state_->live == count; });
}

}  // namespace quarrix
