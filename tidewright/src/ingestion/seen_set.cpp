#include "tidewright/src/ingestion/seen_set.hpp"

#include <functional>
#include <algorithm>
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
  s.keys_ = std::unordered_set<Key, SeenKeyHash>(limit, SeenKeyHash{(static_cast<std::size_t>(rd()) << 32) ^ rd()});
  return s;
}

bool SeenSet::contains(const std::string& a, const std::string& b) const {
  return keys_.count(Key{a, b}) != 0;
}

void SeenSet::insert(std::string a, std::string b) {
  if (limit_ == 0) return;
  Key key{std::move(a), std::move(b)};
  if (keys_.count(key) != 0) return;
  if (keys_.size() >= limit_) {
    const std::size_t drop = std::max<std::size_t>(1, order_.size() / 2);
    for (std::size_t i = 0; i < drop && !order_.empty(); ++i) {
      keys_.erase(order_.front());
      order_.pop_front();
    }
  }
  keys_.insert(key);
  order_.push_back(std::move(key));
}

}  // namespace tw
