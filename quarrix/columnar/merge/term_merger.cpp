/*
 * Merges sorted dictionaries with a min-heap holding one entry per stream that has an unread key.
 * The streams at the current key sit outside the heap in current_; each advance moves them first,
 * pushes them back, then pops every stream that shares the new smallest key.
 */
#include "quarrix/columnar/merge/term_merger.hpp"

#include <algorithm>

namespace quarrix::columnar {

TermMerger::TermMerger(std::vector<std::optional<sstable::SSTableStreamer>> streamers) {
  for (std::uint32_t s = 0; s < streamers.size(); ++s) {
    if (!streamers[s]) continue;
    streams_.push_back(Stream{std::move(*streamers[s]), s});
    // Starting in current_ makes the first advance read every stream's first key. The segment
    // ordinal is stored because skipped streamers make stream positions differ from it.
    current_.push_back(streams_.size() - 1);
  }
}

// Min-heap order by (key bytes, segment ordinal), expressed as the "greater" the std heap wants.
bool TermMerger::greater(std::size_t a, std::size_t b) const {
  const auto ka = streams_[a].streamer.key(), kb = streams_[b].streamer.key();
  const int c = std::lexicographical_compare_three_way(ka.begin(), ka.end(), kb.begin(), kb.end()) < 0   ? -1
                : std::lexicographical_compare_three_way(ka.begin(), ka.end(), kb.begin(), kb.end()) > 0 ? 1
                                                                                                         : 0;
  if (c != 0) return c > 0;
  return streams_[a].segment_ord > streams_[b].segment_ord;
}

IoResult<bool> TermMerger::advance() {
  auto cmp = [this](std::size_t a, std::size_t b) { return greater(a, b); };
  // A stream is moved only while outside the heap, as a changed key would break the heap order.
  for (std::size_t i : current_) {
    auto more = streams_[i].streamer.advance();
    if (!more) return tl::unexpected(more.error());
    if (!*more) continue;
    ++streams_[i].next_ord;
    heap_.push_back(i);
    std::push_heap(heap_.begin(), heap_.end(), cmp);
  }
  current_.clear();
  holders_.clear();
  if (heap_.empty()) return false;
  std::pop_heap(heap_.begin(), heap_.end(), cmp);
  current_.push_back(heap_.back());
  heap_.pop_back();
  const auto first = streams_[current_.front()].streamer.key();
  while (!heap_.empty()) {
    const auto top = streams_[heap_.front()].streamer.key();
    if (!std::equal(top.begin(), top.end(), first.begin(), first.end())) break;
    std::pop_heap(heap_.begin(), heap_.end(), cmp);
    current_.push_back(heap_.back());
    heap_.pop_back();
  }
  // next_ord counts keys read, so after the third key it is 3 and the ordinal is 2.
  for (std::size_t i : current_) holders_.push_back(Holder{streams_[i].segment_ord, streams_[i].next_ord - 1});
  return true;
}

// Needs a preceding advance that returned true; otherwise current_ has no key to offer.
std::span<const std::uint8_t> TermMerger::key() const { return streams_[current_.front()].streamer.key(); }

}  // namespace quarrix::columnar
