#pragma once
// An open-addressing hash table keyed by byte strings whose entries (u16 key length, key bytes,
// fixed-size value) live in a MemoryArena handed to every call, so several maps can share an arena.
// Slots hold the entry's address and the key's hash; the table doubles once it is half full.

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "quarrix/src/error/io_error.hpp"
#include "quarrix/stacker/memory_arena.hpp"

namespace quarrix::stacker {

using KeyBytes = std::span<const std::uint8_t>;

// MurmurHash2 (32 bits) with the seed 0xc13f64af.
inline std::uint32_t murmurhash2(KeyBytes key) {
  constexpr std::uint32_t m = 0x5bd1e995;
  constexpr int r = 24;
  const auto len = static_cast<std::uint32_t>(key.size());
  std::uint32_t h = 0xc13f64af ^ len;
  const std::uint8_t* p = key.data();
  std::size_t n = key.size();
  while (n >= 4) {
    std::uint32_t k;
    std::memcpy(&k, p, 4);
    k *= m;
    k ^= k >> r;
    k *= m;
    h *= m;
    h ^= k;
    p += 4;
    n -= 4;
  }
  if (n > 0) {
    std::uint32_t rest = 0;
    for (std::size_t i = 0; i < n; ++i) rest |= std::uint32_t{p[i]} << (8 * i);
    h ^= rest;
    h *= m;
  }
  h ^= h >> 13;
  h *= m;
  h ^= h >> 15;
  return h;
}


class SharedArenaHashMap {
 public:
  static constexpr std::size_t kMaxKeyLen = 65535;

  // A table of the largest power of two not above `capacity` slots (1 for 0).
  explicit SharedArenaHashMap(std::size_t capacity = 1024);

  std::size_t len() const { return len_; }
  bool empty() const { return len_ == 0; }
  std::size_t num_slots() const { return table_.size(); }
  std::size_t mem_usage() const { return table_.size() * sizeof(Slot); }

  // Calls `update` with the stored value (std::optional<V> holding it) or with nothing, and stores
  // its answer in place or as a new entry. Answers the address of the stored value. A key longer
  // than 65535 bytes cannot be stored whole and is refused (InvalidInput), never cut to a shorter one.
  template <typename V, typename F>
  IoResult<Addr> update_or_insert(MemoryArena& arena, KeyBytes key, F&& update) {
    if (key.size() > kMaxKeyLen) return io_fail(key_too_long(key.size()));
    return upsert<V>(arena, key, [&](const V* stored) {
      return stored != nullptr ? update(std::optional<V>(*stored)) : update(std::optional<V>{});
    });
  }

  // The same for a key known to fit (at most 65535 bytes): `update` gets a pointer to a copy of the
  // stored value, or nullptr, and answers the value to store.
  template <typename V, typename F>
  Addr upsert(MemoryArena& arena, KeyBytes key, F&& update) {
    return upsert_hashed<V>(arena, key, murmurhash2(key), std::forward<F>(update));
  }

  // upsert with the key's murmurhash2 already computed.
  template <typename V, typename F>
  Addr upsert_hashed(MemoryArena& arena, KeyBytes key, std::uint32_t hash, F&& update) {
    bool found = false;
    const Addr value_addr =
        find_or_insert_hashed<V>(arena, key, hash, [&] { return update(static_cast<V*>(nullptr)); }, found);
    if (found) {
      V stored = arena.read<V>(value_addr);
      const V next = update(&stored);
      arena.write(value_addr, next);
    }
    return value_addr;
  }

  // The address of the value of a key known to fit (with its murmurhash2); a new key is stored with
  // the value `make()` answers. `found` tells whether the key was there already.
  template <typename V, typename Make>
  Addr find_or_insert_hashed(MemoryArena& arena, KeyBytes key, std::uint32_t hash, Make&& make, bool& found) {
    static_assert(std::is_trivially_copyable_v<V>);
    if (len_ * 2 >= table_.size()) resize();
    const auto [slot, value_addr] = probe(arena, key, hash);
    found = value_addr != kNullAddr;
    if (found) return value_addr;
    const V value = make();
    const Addr entry = arena.allocate(2 + key.size() + sizeof(V));
    std::uint8_t* p = arena.bytes(entry);
    const auto len = static_cast<std::uint16_t>(key.size());
    std::memcpy(p, &len, 2);
    if (!key.empty()) std::memcpy(p + 2, key.data(), key.size());
    const Addr value_at = entry + 2 + static_cast<Addr>(key.size());
    arena.write(value_at, value);
    table_[slot] = Slot{entry, hash};
    ++len_;
    return value_at;
  }

  // The stored value of `key`, if any.
  template <typename V>
  std::optional<V> get(const MemoryArena& arena, KeyBytes key) const {
    if (key.size() > kMaxKeyLen) return std::nullopt;
    const Addr value_addr = probe(arena, key, murmurhash2(key)).second;
    if (value_addr == kNullAddr) return std::nullopt;
    return arena.read<V>(value_addr);
  }

  // Every entry in table order: fn(key bytes, address of the value).
  template <typename F>
  void for_each(const MemoryArena& arena, F&& fn) const {
    constexpr std::size_t kAhead = 16;  // slots whose entries are fetched into the cache in advance
    const std::size_t n = table_.size();
    for (std::size_t i = 0; i < n; ++i) {
      if (i + kAhead < n && table_[i + kAhead].addr != kNullAddr) __builtin_prefetch(arena.bytes(table_[i + kAhead].addr));
      const Slot& slot = table_[i];
      if (slot.addr == kNullAddr) continue;
      const std::uint16_t len = arena.read<std::uint16_t>(slot.addr);
      fn(KeyBytes(arena.bytes(slot.addr) + 2, len), slot.addr + 2 + Addr{len});
    }
  }

  // Cache hints for a coming upsert of a key of `hash` (they change nothing). A batch of keys is
  // looked up in three steps ahead of its upserts: the first slot, then the entry that slot points at
  // (given the key's length, so that the value after it comes too), then the stored value itself.
  void prefetch_slot(std::uint32_t hash) const { __builtin_prefetch(table_.data() + ((std::size_t{hash} + 1) & mask_)); }
  void prefetch_entry(const MemoryArena& arena, std::uint32_t hash, std::size_t key_len, std::size_t value_size) const {
    const Slot slot = table_[(std::size_t{hash} + 1) & mask_];
    if (slot.addr == kNullAddr || slot.hash != hash) return;
    const std::uint8_t* entry = arena.bytes(slot.addr);
    __builtin_prefetch(entry);
    __builtin_prefetch(entry + 1 + key_len + value_size);
  }
  // The value in the key's first slot when that slot's hash and key length match (most likely the
  // key's own entry; a hint only, the key bytes are not compared), else nullopt.
  template <typename V>
  std::optional<V> peek(const MemoryArena& arena, std::uint32_t hash, std::size_t key_len) const {
    const Slot slot = table_[(std::size_t{hash} + 1) & mask_];
    if (slot.addr == kNullAddr || slot.hash != hash) return std::nullopt;
    if (arena.read<std::uint16_t>(slot.addr) != key_len) return std::nullopt;
    return arena.read<V>(slot.addr + 2 + static_cast<Addr>(key_len));
  }

  // Doubles the table (at least 8 slots), reinserting slots by their stored hash.
  void resize();

 private:
  struct Slot {
    Addr addr = kNullAddr;
    std::uint32_t hash = 0;
  };

  // The slot holding `key` with its value's address, or the first empty slot and kNullAddr.
  std::pair<std::size_t, Addr> probe(const MemoryArena& arena, KeyBytes key, std::uint32_t hash) const {
    // Inserts find an empty slot (the table doubles at half); a lookup in a full one-slot table stops
    // after one round.
    std::size_t i = (std::size_t{hash} + 1) & mask_;
    const Slot* slots = table_.data();
    for (std::size_t step = 0; step < table_.size(); ++step, i = (i + 1) & mask_) {
      const Slot slot = slots[i];
      if (slot.addr == kNullAddr) return {i, kNullAddr};
      if (slot.hash != hash) continue;
      const std::uint8_t* entry = arena.bytes(slot.addr);
      std::uint16_t len;
      std::memcpy(&len, entry, 2);
      if (len != key.size()) continue;
      if (len == 0 || std::memcmp(entry + 2, key.data(), len) == 0) return {i, slot.addr + 2 + Addr{len}};
    }
    return {table_.size(), kNullAddr};
  }
  static IoError key_too_long(std::size_t len);

  std::vector<Slot> table_;
  std::size_t mask_ = 0;
  std::size_t len_ = 0;
};

// A map with an arena of its own.
class StandaloneArenaHashMap {
 public:
  static StandaloneArenaHashMap with_capacity(std::size_t capacity) { return StandaloneArenaHashMap(capacity); }

  template <typename V, typename F>
  IoResult<Addr> update_or_insert(KeyBytes key, F&& update) {
    return map_.update_or_insert<V>(arena_, key, std::forward<F>(update));
  }
  template <typename V>
  std::optional<V> get(KeyBytes key) const { return map_.get<V>(arena_, key); }
  template <typename F>
  void for_each(F&& fn) const { map_.for_each(arena_, std::forward<F>(fn)); }

  std::size_t len() const { return map_.len(); }
  std::size_t num_slots() const { return map_.num_slots(); }
  std::size_t mem_usage() const { return map_.mem_usage() + arena_.mem_usage(); }
  MemoryArena& arena() { return arena_; }
  const MemoryArena& arena() const { return arena_; }

 private:
  explicit StandaloneArenaHashMap(std::size_t capacity) : map_(capacity) {}
  MemoryArena arena_;
  SharedArenaHashMap map_;
};

}  // namespace quarrix::stacker
