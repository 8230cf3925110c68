#pragma once
// A bounded set of record keys (pairs of texts): once full, the older half is forgotten.

#include <cstddef>
#include <deque>
#include <string>
#include <unordered_set>
#include <utility>

namespace tw {

// Seeded at random per set, so the bucket layout cannot be predicted from the keys.
struct SeenKeyHash {
  std::size_t seed = 0;
  std::size_t operator()(const std::pair<std::string, std::string>& k) const;
};

class SeenSet {
 public:
  using Key = std::pair<std::string, std::string>;

  static SeenSet with_limit(std::size_t limit);

  bool contains(const std::string& a, const std::string& b) const;
  // Adds the key; when the set holds `limit` keys, the older half (at least one) is dropped first.
  // A limit of 0 keeps nothing.
  void insert(std::string a, std::string b);
  std::size_t size() const { return keys_.size(); }

 private:
  std::deque<Key> order_;
  std::unordered_set<Key, SeenKeyHash> keys_;
  std::size_t limit_ = 0;
};

}  // namespace tw
