// Building a map from ascending keys (node layout in format.hpp).
//
// The builder keeps the nodes of the last inserted key unfinished, one per depth. A new key shares a
// prefix with the last one; the unfinished nodes below that prefix can no longer change, so they
// are frozen (written, or replaced by an identical node written earlier), deepest first, and the new
// key's suffix becomes the new unfinished path. Outputs are pushed towards the root: a transition
// keeps the smaller of its output and the new value, and what it gives up moves one level down.

#include "platform/fst/builder.hpp"

#include <algorithm>
#include <cstring>
#include <string>

#include "platform/fst/format.hpp"

namespace plat::fst {
namespace {

constexpr size_t kFlushSize = 64 * 1024;
constexpr uint64_t kPending = kInvalidAddress;  // target of the transition still being built
constexpr size_t kWays = 4;

struct BuilderTransition {
  uint8_t label;
  uint64_t output;
  uint64_t target;
  bool operator==(const BuilderTransition&) const = default;
};

struct UnfinishedNode {
  bool final = false;
  uint64_t final_output = 0;
  std::vector<BuilderTransition> transitions;

  void reset() {
    final = false;
    final_output = 0;
    transitions.clear();
  }
};

uint64_t mix(uint64_t h, uint64_t v) {
  h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  return h * 0xff51afd7ed558ccdULL;
}

uint64_t hash_node(const UnfinishedNode& n) {
  uint64_t h = mix(n.final ? 1 : 2, n.final_output);
  for (const auto& t : n.transitions) h = mix(mix(h, t.label), mix(t.output, t.target));
  return h ^ (h >> 29);
}

// Frozen nodes by content, for sharing identical suffixes: buckets of a few entries, the most
// recently used first; a full bucket forgets its oldest entry. The table starts small and doubles
// (keeping its entries) while it fills, up to the configured number of slots.
//
// A bucket's entries are small slots (hash, address, where the node is kept) sharing one cache line,
// so a miss reads one line; a node sits in a line of its own, its first transition inline, and is
// read only when the hash matches. Each bucket owns a fixed group of node places.
class Registry {
 public:
  explicit Registry(size_t max_slots) : max_buckets_(max_slots / kWays) {
    if (max_buckets_ > 0) resize(std::min<size_t>(max_buckets_, 256));
  }

  std::optional<uint64_t> find(uint64_t hash, const UnfinishedNode& node) {
    if (buckets_ == 0) return std::nullopt;
    const size_t b = hash % buckets_;
    Slot* bucket = slots_[b].slots;
    for (size_t i = 0; i < kWays; ++i) {
      const Slot& slot = bucket[i];
      if (!slot.used() || slot.hash != hash || !nodes_[b * kWays + slot.place()].same_as(node)) continue;
      const uint64_t address = slot.address();
      std::rotate(bucket, bucket + i, bucket + i + 1);
      return address;
    }
    return std::nullopt;
  }

  void insert(uint64_t hash, const UnfinishedNode& node, uint64_t address) {
    if (buckets_ == 0) return;
    if (++inserted_ > buckets_ * kWays / 2 && buckets_ < max_buckets_) {
      resize(std::min(max_buckets_, buckets_ * 2));
    }
    make_room(hash, address).keep(node);
  }

 private:
  struct Slot {
    uint64_t hash = 0;
    uint64_t packed = 0;  // address << 3 | place within the bucket's group << 1 | used
    bool used() const { return (packed & 1) != 0; }
    size_t place() const { return (packed >> 1) & 3; }
    uint64_t address() const { return packed >> 3; }
  };
  static_assert(kWays <= 4);
  struct alignas(64) Bucket {
    Slot slots[kWays];
  };
  struct alignas(64) Node {
    uint64_t final_output = 0;
    uint32_t count = 0;
    bool final = false;
    BuilderTransition first{};
    std::vector<BuilderTransition> rest;  // the transitions after the first

    bool same_as(const UnfinishedNode& node) const {
      const auto& t = node.transitions;
      return final == node.final && final_output == node.final_output && count == t.size() &&
             (count == 0 || (first == t[0] && std::equal(rest.begin(), rest.end(), t.begin() + 1)));
    }
    void keep(const UnfinishedNode& node) {
      const auto& t = node.transitions;
      final = node.final;
      final_output = node.final_output;
      count = static_cast<uint32_t>(t.size());
      rest.clear();
      if (t.empty()) return;
      first = t[0];
      rest.assign(t.begin() + 1, t.end());
    }
  };

  // The place of a new front entry of the hash's bucket, after the bucket's oldest entry moved there.
  Node& make_room(uint64_t hash, uint64_t address) {
    const size_t b = hash % buckets_;
    Slot* bucket = slots_[b].slots;
    std::rotate(bucket, bucket + kWays - 1, bucket + kWays);
    const size_t place = bucket[0].place();
    bucket[0].hash = hash;
    bucket[0].packed = address << 3 | place << 1 | 1;
    return nodes_[b * kWays + place];
  }

  void resize(size_t buckets) {
    std::vector<Bucket> old_slots = std::move(slots_);
    std::vector<Node> old_nodes = std::move(nodes_);
    slots_ = std::vector<Bucket>(buckets);
    nodes_ = std::vector<Node>(buckets * kWays);
    for (Bucket& b : slots_)
      for (size_t i = 0; i < kWays; ++i) b.slots[i].packed = i << 1;
    buckets_ = buckets;
    // Oldest first, so recent ones stay in front.
    for (size_t i = old_slots.size() * kWays; i-- > 0;) {
      const Slot& slot = old_slots[i / kWays].slots[i % kWays];
      if (!slot.used()) continue;
      make_room(slot.hash, slot.address()) = std::move(old_nodes[i - i % kWays + slot.place()]);
    }
  }

  size_t max_buckets_;
  size_t buckets_ = 0;
  size_t inserted_ = 0;
  std::vector<Bucket> slots_;  // most recently used first in each
  std::vector<Node> nodes_;    // kWays per bucket, in no order: slots point at them
};

void put_varint(std::vector<uint8_t>& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<uint8_t>(v));
}

void put_le(std::vector<uint8_t>& out, uint64_t v, unsigned width) {
  for (unsigned i = 0; i < width; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

unsigned byte_width(uint64_t v) {
  unsigned w = 0;
  while (v != 0) {
    ++w;
    v >>= 8;
  }
  return w;
}

Error key_error(const char* what, std::span<const uint8_t> key) {
  std::string shown;
  for (uint8_t b : key.first(std::min<size_t>(key.size(), 64))) {
    if (b >= 0x20 && b < 0x7f && b != '\\') {
      shown.push_back(static_cast<char>(b));
    } else {
      static constexpr char kHex[] = "0123456789abcdef";
      shown += "\\x";
      shown.push_back(kHex[b >> 4]);
      shown.push_back(kHex[b & 15]);
    }
  }
  if (key.size() > 64) shown += "...";
  return Error(std::string(what) + " \"" + shown + "\"", ErrorKind::InvalidInput);
}

}  // namespace

Status VectorSink::write(std::span<const uint8_t> bytes) {
  out_->insert(out_->end(), bytes.begin(), bytes.end());
  return {};
}

class MapBuilder::Impl {
 public:
  Impl(ByteSink& sink, BuilderOptions options) : sink_(&sink), registry_(options.registry_slots) {
    stack_.resize(1);
    buffer_.reserve(kFlushSize + 4096);
  }

  Status start() {
    put_le(buffer_, kFormatVersion, 8);
    put_le(buffer_, kMapType, 8);
    return flush();
  }

  Status insert(std::span<const uint8_t> key, uint64_t value) {
    if (broken_) return fail(*broken_);
    if (finished_) return fail("key inserted into a finished map builder", ErrorKind::InvalidInput);
    if (key.size() > kMaxKeyLength) {
      return fail("key of " + std::to_string(key.size()) + " bytes, longer than the " +
                      std::to_string(kMaxKeyLength) + " bytes a map holds",
                  ErrorKind::InvalidInput);
    }
    size_t prefix = 0;
    if (len_ > 0) {
      const size_t common = std::min(key.size(), last_key_.size());
      while (prefix < common && key[prefix] == last_key_[prefix]) ++prefix;
      if (prefix == key.size()) {
        return fail(key_error(prefix == last_key_.size() ? "duplicate key" : "key out of order", key));
      }
      if (prefix < last_key_.size() && key[prefix] < last_key_[prefix]) return fail(key_error("key out of order", key));
    }

    freeze_below(prefix);
    for (size_t i = 0; i < prefix; ++i) {
      BuilderTransition& t = stack_[i].transitions.back();
      const uint64_t common = std::min(t.output, value);
      const uint64_t moved = t.output - common;
      t.output = common;
      value -= common;
      if (moved != 0) {
        UnfinishedNode& child = stack_[i + 1];
        for (auto& ct : child.transitions) ct.output += moved;
        if (child.final) child.final_output += moved;
      }
    }

    if (prefix == key.size()) {  // the empty key, first of all
      stack_[0].final = true;
      stack_[0].final_output = value;
    } else {
      stack_[prefix].transitions.push_back({key[prefix], value, kPending});
      if (stack_.size() < key.size() + 1) stack_.resize(key.size() + 1);
      for (size_t d = prefix + 1; d <= key.size(); ++d) {
        stack_[d].reset();
        if (d < key.size()) stack_[d].transitions.push_back({key[d], 0, kPending});
      }
      stack_[key.size()].final = true;
    }
    depth_ = key.size();
    last_key_.assign(key.begin(), key.end());
    ++len_;
    if (buffer_.size() >= kFlushSize) return flush();
    return {};
  }

  Status finish() {
    if (broken_) return fail(*broken_);
    if (finished_) return fail("map builder finished twice", ErrorKind::InvalidInput);
    finished_ = true;
    uint64_t root = 0;
    if (len_ > 0) {
      freeze_below(0);
      root = write_node(stack_[0]);
    }
    put_le(buffer_, len_, 8);
    put_le(buffer_, root, 8);
    return flush();
  }

  uint64_t len() const { return len_; }
  uint64_t bytes_written() const { return flushed_ + buffer_.size(); }

 private:
  // Freezes the unfinished nodes deeper than `depth` and points their parents at them.
  void freeze_below(size_t depth) {
    for (size_t d = depth_; d > depth; --d) stack_[d - 1].transitions.back().target = freeze(stack_[d]);
    depth_ = std::min(depth_, depth);
  }

  uint64_t freeze(const UnfinishedNode& node) {
    if (node.final && node.final_output == 0 && node.transitions.empty()) return kEmptyFinalAddress;
    const uint64_t hash = hash_node(node);
    if (auto address = registry_.find(hash, node)) return *address;
    const uint64_t address = write_node(node);
    registry_.insert(hash, node, address);
    return address;
  }

  uint64_t write_node(const UnfinishedNode& node) {
    const uint64_t address = bytes_written();
    const size_t n = node.transitions.size();
    uint8_t flags = node.final ? kFinalFlag : 0;
    if (node.final_output != 0) flags |= kFinalOutputFlag;
    if (n == 1) {
      const BuilderTransition& t = node.transitions[0];
      if (t.output != 0) flags |= kSingleOutputFlag;
      buffer_.push_back(flags | 1);
      buffer_.push_back(t.label);
      put_varint(buffer_, address - t.target);
      if (t.output != 0) put_varint(buffer_, t.output);
    } else {
      if (n < kCountInNextByte) {
        buffer_.push_back(flags | static_cast<uint8_t>(n));
      } else {
        buffer_.push_back(flags | kCountInNextByte);
        buffer_.push_back(static_cast<uint8_t>(n - 1));
      }
      if (n >= 2) {
        uint64_t max_delta = 0;
        uint64_t max_output = 0;
        for (const auto& t : node.transitions) {
          max_delta = std::max(max_delta, address - t.target);
          max_output = std::max(max_output, t.output);
        }
        const unsigned tw = byte_width(max_delta);
        const unsigned ow = byte_width(max_output);
        buffer_.push_back(static_cast<uint8_t>(tw << 4 | ow));
        for (const auto& t : node.transitions) buffer_.push_back(t.label);
        for (const auto& t : node.transitions) put_le(buffer_, address - t.target, tw);
        for (const auto& t : node.transitions) put_le(buffer_, t.output, ow);
      }
    }
    if (node.final_output != 0) put_varint(buffer_, node.final_output);
    return address;
  }

  Status flush() {
    if (buffer_.empty()) return {};
    auto written = sink_->write(buffer_);
    if (!written) {
      broken_ = written.error();
      return written;
    }
    flushed_ += buffer_.size();
    buffer_.clear();
    return {};
  }

  ByteSink* sink_;
  Registry registry_;
  std::vector<UnfinishedNode> stack_;  // stack_[d]: the unfinished node at depth d, d <= depth_
  size_t depth_ = 0;
  std::vector<uint8_t> last_key_;
  uint64_t len_ = 0;
  std::vector<uint8_t> buffer_;
  uint64_t flushed_ = 0;
  bool finished_ = false;
  std::optional<Error> broken_;
};

MapBuilder::MapBuilder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
MapBuilder::MapBuilder(MapBuilder&&) noexcept = default;
MapBuilder& MapBuilder::operator=(MapBuilder&&) noexcept = default;
MapBuilder::~MapBuilder() = default;

Result<MapBuilder> MapBuilder::create(ByteSink& sink, BuilderOptions options) {
  auto impl = std::make_unique<Impl>(sink, options);
  if (auto started = impl->start(); !started) return fail(started.error());
  return MapBuilder(std::move(impl));
}

Status MapBuilder::insert(std::span<const uint8_t> key, uint64_t value) { return impl_->insert(key, value); }
Status MapBuilder::insert(std::string_view key, uint64_t value) {
  return impl_->insert({reinterpret_cast<const uint8_t*>(key.data()), key.size()}, value);
}
Status MapBuilder::finish() { return impl_->finish(); }
uint64_t MapBuilder::len() const { return impl_->len(); }
uint64_t MapBuilder::bytes_written() const { return impl_->bytes_written(); }

Result<SetBuilder> SetBuilder::create(ByteSink& sink, BuilderOptions options) {
  auto map = MapBuilder::create(sink, options);
  if (!map) return fail(map.error());
  return SetBuilder(std::move(*map));
}

Status SetBuilder::insert(std::span<const uint8_t> key) { return map_.insert(key, map_.len()); }
Status SetBuilder::insert(std::string_view key) { return map_.insert(key, map_.len()); }
Status SetBuilder::finish() { return map_.finish(); }
uint64_t SetBuilder::len() const { return map_.len(); }
uint64_t SetBuilder::bytes_written() const { return map_.bytes_written(); }

}  // namespace plat::fst
