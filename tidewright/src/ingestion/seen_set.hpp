#pragma once
// A bounded set of record keys (pairs of texts): once full, the older half is forgotten. Each key
// remembers the file it was read from, so that a file found replaced or rewritten can forget its
// keys at once: its new lines are other records, whatever ids they carry.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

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

  // Whether the key was inserted and its file has not been forgotten since.
  bool contains(const std::string& a, const std::string& b) const;
  // Adds the key, read from the file `origin`; when the set holds `limit` keys, the older half (at
  // least one) is dropped first. A limit of 0 keeps nothing.
  void insert(std::string a, std::string b, std::string_view origin = {});
  // Every key inserted for `origin` so far no longer counts as seen.
  void forget(std::string_view origin);
  // `forget`, and the origin's name is let go: a file that is gone.
  void drop(std::string_view origin);
  // Keys held, those of forgotten files included until they are dropped or inserted again.
  std::size_t size() const { return keys_.size(); }

 private:
  // Which file a key came from, and that file's generation when it was inserted.
  struct Stamp {
    std::uint32_t origin = 0;
    std::uint32_t generation = 0;
  };
  std::uint32_t origin_index(std::string_view origin);
  bool live(const Stamp& stamp) const { return generations_[stamp.origin] == stamp.generation; }

  std::deque<Key> order_;
  std::unordered_map<Key, Stamp, SeenKeyHash> keys_;
  std::unordered_map<std::string, std::uint32_t> origins_;
  std::vector<std::uint32_t> generations_;  // per origin index: raised when the origin is forgotten
  std::size_t limit_ = 0;
};

}  // namespace tw
