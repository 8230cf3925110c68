/*
 * Keeps a small table of term lookups for each thread, so the table needs no lock; only the
 * identity counter is shared between threads. Both find and store derive one slot from identity
 * and key, and a store replaces whatever that slot held. The pointer from find leads into the
 * slot, so its value should be copied before the next store.
 */
#include "quarrix/src/termdict/recent_term_lookups.hpp"

#include <algorithm>
#include <atomic>

namespace quarrix {

std::uint64_t RecentTermLookups::new_identity() {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

RecentTermLookups& RecentTermLookups::of_this_thread() {
  thread_local RecentTermLookups lookups;
  return lookups;
}

std::size_t RecentTermLookups::slot_of(std::uint64_t identity, std::span<const std::uint8_t> key) {
  std::uint64_t h = 1469598103934665603ULL ^ (identity * 0x9E3779B97F4A7C15ULL);
  for (std::uint8_t b : key) h = (h ^ b) * 1099511628211ULL;
  return static_cast<std::size_t>((h ^ (h >> 29)) % kSlots);
}

const std::optional<TermInfo>* RecentTermLookups::find(std::uint64_t identity, std::span<const std::uint8_t> key) const {
  if (key.size() > kMaxKeyLen) return nullptr;
  const Slot& slot = slots_[slot_of(identity, key)];
  // Different keys can share a slot, so identity, length and bytes must all match.
  if (slot.identity != identity || slot.key_len != key.size() ||
      !std::equal(key.begin(), key.end(), slot.key.begin())) {
    return nullptr;
  }
  return &slot.info;
}

void RecentTermLookups::store(std::uint64_t identity, std::span<const std::uint8_t> key,
                              const std::optional<TermInfo>& info) {
  if (key.size() > kMaxKeyLen) return;
  Slot& slot = slots_[slot_of(identity, key)];
  slot.identity = identity;
  slot.key_len = static_cast<std::uint8_t>(key.size());
  std::copy(key.begin(), key.end(), slot.key.begin());
  slot.info = info;
}

}  // namespace quarrix
