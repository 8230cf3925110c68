#pragma once
// Reading a map (or set) from its bytes: exact lookup, node-by-node walks, and ordered streams with
// inclusive or exclusive bounds, optionally guided by an automaton. The bytes are untrusted: opening
// checks the header and footer, and every node is checked when it is read, so corrupt bytes give an
// error value (never a crash, an endless walk or out-of-order keys).
//
// A map is immutable and may be read from several threads at once; a stream belongs to one thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "platform/error/error.hpp"
#include "platform/fst/automaton.hpp"

namespace plat::fst {

// Outer layout, fixed: u64 format version, u64 map type, the nodes, u64 key count, u64 root
// address (all little-endian). An empty map is these 32 bytes with root address 0.
inline constexpr uint64_t kFormatVersion = 2;
inline constexpr uint64_t kMapType = 0;
inline constexpr size_t kHeaderSize = 16;
inline constexpr size_t kFooterSize = 16;
inline constexpr size_t kMinMapSize = kHeaderSize + kFooterSize;

// Longest key a map holds. The builder refuses longer keys and a stream refuses to walk deeper, so
// corrupt bytes cannot make a walk's stack grow with the size of the map.
inline constexpr size_t kMaxKeyLength = size_t{1} << 20;

// Address 0 is the empty final node: final, no transitions, final output 0.
inline constexpr uint64_t kEmptyFinalAddress = 0;

struct Transition {
  uint8_t label = 0;
  uint64_t output = 0;  // added to the value of every key that goes through this transition
  uint64_t target = 0;  // address of the node reached
};

// One node of an opened map; a view that is valid while the map's bytes are.
class Node {
 public:
  uint64_t address() const { return address_; }
  bool is_final() const { return final_; }
  // Added to the value of the key that ends at this node.
  uint64_t final_output() const { return final_output_; }
  size_t num_transitions() const { return num_transitions_; }
  // Transitions are in ascending label order. For `i` at or past `num_transitions()` the answer is
  // a transition to an address that `Map::node` refuses.
  Transition transition(size_t i) const;
  // Index of the transition labelled `label`.
  std::optional<size_t> find_input(uint8_t label) const;
  // Index of the first transition whose label is `label` or greater (`num_transitions()` if none).
  size_t lower_bound(uint8_t label) const;

 private:
  friend class Map;
  friend Result<Node> decode_node(std::span<const uint8_t> map, uint64_t address);

  const uint8_t* labels_ = nullptr;  // n >= 2: n labels, then n targets of target_width bytes,
                                     // then n outputs of output_width bytes
  uint64_t address_ = 0;
  uint64_t final_output_ = 0;
  uint64_t single_output_ = 0;  // n == 1
  uint64_t single_target_ = 0;  // n == 1
  uint16_t num_transitions_ = 0;
  uint8_t single_label_ = 0;    // n == 1
  uint8_t target_width_ = 0;
  uint8_t output_width_ = 0;
  bool final_ = true;
};

class StreamBuilder;

class Map {
 public:
  Map();

  // Opens a map over `bytes`, which `keep_alive` keeps valid (may be empty when the caller
  // guarantees that the bytes outlive the map and every stream of it).
  static Result<Map> open(std::span<const uint8_t> bytes, std::shared_ptr<const void> keep_alive = {});
  static Result<Map> open(std::vector<uint8_t> bytes);

  // Number of keys.
  uint64_t len() const { return len_; }
  bool empty() const { return len_ == 0; }
  // The map's bytes.
  std::span<const uint8_t> bytes() const { return bytes_; }
  uint64_t format_version() const;

  // The value of `key`, none when the map does not hold it; an error when the walk meets a
  // corrupt node.
  Result<std::optional<uint64_t>> get(std::span<const uint8_t> key) const;
  Result<std::optional<uint64_t>> get(std::string_view key) const;
  Result<bool> contains(std::span<const uint8_t> key) const;
  Result<bool> contains(std::string_view key) const;

  Node root() const { return root_; }
  // The node at `address` (a transition's target); an error when the bytes there are no node.
  Result<Node> node(uint64_t address) const;

  // A stream over every entry in key order, narrowed by the builder's bounds.
  StreamBuilder range() const;
  // The same, yielding only the keys `automaton` accepts.
  StreamBuilder search(std::shared_ptr<const Automaton> automaton) const;

 private:
  std::span<const uint8_t> bytes_;
  std::shared_ptr<const void> keep_alive_;
  uint64_t len_ = 0;
  Node root_;
};

// Entries in ascending key order. `next` moves to the next entry: true when there is one (read it
// with `key` and `value`), false at the end, or an error when a corrupt node is met; after false or
// an error the stream stays ended.
class Stream {
 public:
  Stream(Stream&&) noexcept;
  Stream& operator=(Stream&&) noexcept;
  ~Stream();

  Result<bool> next();
  std::span<const uint8_t> key() const;
  std::string_view key_view() const;
  uint64_t value() const;

 private:
  friend class StreamBuilder;
  class Impl;
  explicit Stream(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Bounds of a stream: at most one lower (ge or gt) and one upper (le or lt); a later call replaces
// the earlier bound of the same side.
class StreamBuilder {
 public:
  StreamBuilder& ge(std::span<const uint8_t> key);
  StreamBuilder& gt(std::span<const uint8_t> key);
  StreamBuilder& le(std::span<const uint8_t> key);
  StreamBuilder& lt(std::span<const uint8_t> key);
  StreamBuilder& ge(std::string_view key);
  StreamBuilder& gt(std::string_view key);
  StreamBuilder& le(std::string_view key);
  StreamBuilder& lt(std::string_view key);

  Stream into_stream() const;

 private:
  friend class Map;
  struct Bound {
    std::vector<uint8_t> key;
    bool inclusive = true;
  };
  StreamBuilder(Map map, std::shared_ptr<const Automaton> automaton)
      : map_(std::move(map)), automaton_(std::move(automaton)) {}

  Map map_;
  std::shared_ptr<const Automaton> automaton_;
  std::optional<Bound> lower_;
  std::optional<Bound> upper_;
};

// A set: a map whose values are the keys' ranks (see `SetBuilder`). Streams yield every key with its
// rank as value.
class Set {
 public:
  Set() = default;
  static Result<Set> open(std::span<const uint8_t> bytes, std::shared_ptr<const void> keep_alive = {});
  static Result<Set> open(std::vector<uint8_t> bytes);

  uint64_t len() const { return map_.len(); }
  bool empty() const { return map_.empty(); }
  Result<bool> contains(std::span<const uint8_t> key) const { return map_.contains(key); }
  Result<bool> contains(std::string_view key) const { return map_.contains(key); }
  // Position of `key` among the set's keys, none when absent.
  Result<std::optional<uint64_t>> rank(std::span<const uint8_t> key) const { return map_.get(key); }
  Result<std::optional<uint64_t>> rank(std::string_view key) const { return map_.get(key); }

  Node root() const { return map_.root(); }
  Result<Node> node(uint64_t address) const { return map_.node(address); }
  StreamBuilder range() const { return map_.range(); }
  StreamBuilder search(std::shared_ptr<const Automaton> automaton) const { return map_.search(std::move(automaton)); }
  const Map& as_map() const { return map_; }

 private:
  explicit Set(Map map) : map_(std::move(map)) {}
  Map map_;
};

}  // namespace plat::fst
