#pragma once
// A concurrent hash map split into independently locked shards: lookups take one shard's shared lock,
// insertions and removals one shard's exclusive lock, so operations on different shards never block
// each other. The shard count is the smallest power of two not below four per processor. Keys are
// hashed with a per-process random key mixed into the key's hash, so the shard of a key cannot be
// chosen from outside.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <shared_mutex>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace plat {

// The smallest power of two not below 4 × processors (processors taken as 1 when unknown).
inline std::size_t default_shard_count() {
  const std::size_t processors = std::max<std::size_t>(1, std::thread::hardware_concurrency());
  std::size_t shards = 1;
  while (shards < 4 * processors) shards <<= 1;
  return shards;
}

template <typename K, typename V, typename Hash = std::hash<K>, typename Eq = std::equal_to<K>>
class ShardedMap {
 public:
  explicit ShardedMap(std::size_t shard_count = default_shard_count()) {
    std::size_t n = 1;
    while (n < shard_count) n <<= 1;
    shards_ = std::vector<Shard>(n);
    std::random_device rd;
    seed_ = (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
  }
  ShardedMap(const ShardedMap&) = delete;
  ShardedMap& operator=(const ShardedMap&) = delete;

  std::size_t shard_count() const { return shards_.size(); }

  // A copy of the value stored under `key`, or nothing.
  std::optional<V> find(const K& key) const {
    const Shard& s = shard_of(key);
    std::shared_lock lock(s.mutex);
    auto it = s.map.find(key);
    if (it == s.map.end()) return std::nullopt;
    return it->second;
  }

  // The same for a key of another type that Hash and Eq accept (both marked transparent); it must hash
  // as the stored key it equals.
  template <typename Q>
    requires(!std::is_same_v<Q, K>) && requires { typename Hash::is_transparent; typename Eq::is_transparent; }
  std::optional<V> find(const Q& key) const {
    const Shard& s = shards_[index_of(key)];
    std::shared_lock lock(s.mutex);
    auto it = s.map.find(key);
    if (it == s.map.end()) return std::nullopt;
    return it->second;
  }

  // Stores `value` unless the key is present; true when it was stored.
  bool insert_if_absent(const K& key, V value) {
    Shard& s = shard_of(key);
    std::unique_lock lock(s.mutex);
    return s.map.try_emplace(key, std::move(value)).second;
  }

  // Stores `value`, replacing any earlier value.
  void insert_or_assign(const K& key, V value) {
    Shard& s = shard_of(key);
    std::unique_lock lock(s.mutex);
    s.map.insert_or_assign(key, std::move(value));
  }

  // Removes the key; the removed value, or nothing when it was absent.
  std::optional<V> erase(const K& key) {
    Shard& s = shard_of(key);
    std::unique_lock lock(s.mutex);
    auto it = s.map.find(key);
    if (it == s.map.end()) return std::nullopt;
    std::optional<V> out(std::move(it->second));
    s.map.erase(it);
    return out;
  }

  // Removes every entry for which `pred(key, value)` is true, shard by shard; returns how many.
  template <typename Pred>
  std::size_t erase_if(Pred pred) {
    std::size_t removed = 0;
    for (Shard& s : shards_) {
      std::unique_lock lock(s.mutex);
      removed += std::erase_if(s.map, [&](const auto& kv) { return pred(kv.first, kv.second); });
    }
    return removed;
  }

  // Calls `fn(key, value)` for every entry, one shard at a time under its shared lock. `fn` must not
  // use this map.
  template <typename Fn>
  void for_each(Fn fn) const {
    for (const Shard& s : shards_) {
      std::shared_lock lock(s.mutex);
      for (const auto& [k, v] : s.map) fn(k, v);
    }
  }

  // The number of entries, counted shard by shard (not one snapshot under concurrent change).
  std::size_t size() const {
    std::size_t n = 0;
    for (const Shard& s : shards_) {
      std::shared_lock lock(s.mutex);
      n += s.map.size();
    }
    return n;
  }

  void clear() {
    for (Shard& s : shards_) {
      std::unique_lock lock(s.mutex);
      s.map.clear();
    }
  }

 private:
  struct Shard {
    mutable std::shared_mutex mutex;
    std::unordered_map<K, V, Hash, Eq> map;
  };

  template <typename Q>
  std::size_t index_of(const Q& key) const {
    // splitmix64 finaliser over the key's hash and the process key.
    std::uint64_t z = static_cast<std::uint64_t>(Hash{}(key)) + seed_ + 0x9E3779B97F4A7C15ULL;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    z ^= z >> 31;
    return static_cast<std::size_t>(z) & (shards_.size() - 1);
  }
  Shard& shard_of(const K& key) { return shards_[index_of(key)]; }
  const Shard& shard_of(const K& key) const { return shards_[index_of(key)]; }

  std::vector<Shard> shards_;
  std::uint64_t seed_ = 0;
};

}  // namespace plat
