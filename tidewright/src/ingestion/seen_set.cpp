/*
 * Remembers which record keys were read, up to a limit, and can disown one file's keys without
 * searching for them. A key is stamped with its file's index and current generation; forget and
 * drop raise that generation, so older stamps no longer match. order_ lists the keys of keys_ by
 * first insertion, which decides what goes when the set is full.
 */
#include "tidewright/src/ingestion/seen_set.hpp"

#include <algorithm>
#include <functional>
#include <random>

namespace tw {

std::size_t SeenKeyHash::operator()(const std::pair<std::string, std::string>& k) const {
  const std::size_t a = std::hash<std::string>{}(k.first) ^ seed;
  const std::size_t b = std::hash<std::string>{}(k.second);
  // The pair is hashed as a pair: ("a", "bc") and ("ab", "c") differ.
  return a ^ (b + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
}

SeenSet SeenSet::with_limit(std::size_t limit) {
  SeenSet s;
  s.limit_ = limit;
  std::random_device rd;
  s.keys_ = std::unordered_map<Key, Stamp, SeenKeyHash>(limit, SeenKeyHash{(static_cast<std::size_t>(rd()) << 32) ^ rd()});
  return s;
}

std::uint32_t SeenSet::origin_index(std::string_view origin) {
  auto it = origins_.find(std::string(origin));
  if (it != origins_.end()) return it->second;
  const auto index = static_cast<std::uint32_t>(generations_.size());
  generations_.push_back(0);
  origins_.emplace(std::string(origin), index);
  return index;
}

bool SeenSet::contains(const std::string& a, const std::string& b) const {
  auto it = keys_.find(Key{a, b});
  return it != keys_.end() && live(it->second);
}

void SeenSet::insert(std::string a, std::string b, std::string_view origin) {
  if (limit_ == 0) return;
  Key key{std::move(a), std::move(b)};
  const std::uint32_t index = origin_index(origin);
  const Stamp stamp{index, generations_[index]};
  if (auto it = keys_.find(key); it != keys_.end()) {
    // Held already; a key of a forgotten file counts again, for the file that read it now.
    if (!live(it->second)) it->second = stamp;
    // A revived key keeps its old place in order_: pushing it again would leave two entries for
    // one key.
    return;
  }
  // With a limit of 4, the two oldest go and the new key makes three; with 1, half of one rounds
  // to 0, so the minimum of one applies.
  if (keys_.size() >= limit_) {
    const std::size_t drop = std::max<std::size_t>(1, order_.size() / 2);
    for (std::size_t i = 0; i < drop && !order_.empty(); ++i) {
      keys_.erase(order_.front());
      order_.pop_front();
    }
  }
  keys_.emplace(key, stamp);
  order_.push_back(std::move(key));
}

void SeenSet::forget(std::string_view origin) {
  auto it = origins_.find(std::string(origin));
  if (it != origins_.end()) ++generations_[it->second];
}

void SeenSet::drop(std::string_view origin) {
  auto it = origins_.find(std::string(origin));
  if (it == origins_.end()) return;
  ++generations_[it->second];
  // The raised entry stays in generations_, so keys stamped with this index stay dead; the same
  // name read later gets a new index.
  origins_.erase(it);
}

}  // namespace tw
