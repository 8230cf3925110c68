// Opening a map over untrusted bytes and exact lookup.

#include "platform/fst/map.hpp"

#include <string>

#include "platform/fst/format.hpp"

namespace plat::fst {
namespace {

std::span<const uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

Error header_error(std::string message) { return Error(std::move(message), ErrorKind::Parse); }

}  // namespace

// A default map reads like an opened one. The static 32 bytes hold 2 in their first byte, which
// little-endian decoding turns into format version 2, and zeros for the type, key count and root
// address. The root must be made non-final by hand because a default `Node` is final, and `get`
// with an empty key would otherwise report a value of 0.
Map::Map() {
  static constexpr uint8_t kEmpty[kMinMapSize] = {2};
  bytes_ = std::span<const uint8_t>(kEmpty, sizeof kEmpty);
  root_.final_ = false;
}

// The size check has to come first: the header and footer reads below do no bounds checks, and
// `decode_node` subtracts the footer size from the map size without testing for wrap-around.
Result<Map> Map::open(std::span<const uint8_t> bytes, std::shared_ptr<const void> keep_alive) {
  if (bytes.size() < kMinMapSize) {
    return fail(header_error("map of " + std::to_string(bytes.size()) + " bytes, shorter than the " +
                             std::to_string(kMinMapSize) + " bytes of its header and footer"));
  }
  const uint64_t version = read_u64_le(bytes.data());
  if (version != 1 && version != 2) {
    return fail(header_error("unknown map format version " + std::to_string(version) + ", expected 1 or 2"));
  }
  const uint64_t type = read_u64_le(bytes.data() + 8);
  if (type != kMapType) return fail(header_error("unknown map type " + std::to_string(type) + ", expected 0"));

  // In a map of 40 bytes the footer starts at offset 24, so the key count is read from 24 to 31,
  // the root address from 32 to 39, and the nodes occupy 16 to 23.
  const size_t footer = bytes.size() - kFooterSize;
  Map map;
  map.bytes_ = bytes;
  map.keep_alive_ = std::move(keep_alive);
  map.len_ = read_u64_le(bytes.data() + footer);
  const uint64_t root = read_u64_le(bytes.data() + footer + 8);

  if (bytes.size() == kMinMapSize) {
    if (root != 0) return fail(header_error("root address " + std::to_string(root) + " in a map without nodes"));
    if (map.len_ != 0) {
      return fail(header_error("map without nodes claims " + std::to_string(map.len_) + " keys"));
    }
    return map;  // the empty map: its root is the default node that is not final
  }
  // `decode_node` would accept address 0 as the empty final node, so this case is refused before
  // the call.
  if (root == 0) {
    return fail(header_error("root address 0 in a map of " + std::to_string(bytes.size()) + " bytes"));
  }
  if (map.len_ == 0) return fail(header_error("map with nodes claims no keys"));
  // The root is decoded once and kept, so a lookup starts without decoding it again. Nodes below
  // it are decoded only when a walk reaches them, so a successful open says nothing about them.
  auto node = decode_node(bytes, root);
  if (!node) return fail(header_error("bad root: " + node.error().message()));
  map.root_ = *node;
  return map;
}

// The vector moves to the heap under shared ownership, and the view points into that heap copy, so
// it stays valid when the map is copied or moved.
Result<Map> Map::open(std::vector<uint8_t> bytes) {
  auto owner = std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
  std::span<const uint8_t> view(owner->data(), owner->size());
  return open(view, std::move(owner));
}

uint64_t Map::format_version() const { return read_u64_le(bytes_.data()); }

Result<Node> Map::node(uint64_t address) const {
  return decode_node(bytes_, address);
}

// Follows one transition per key byte and adds up outputs: with outputs 5 and 2 on the path and a
// final output of 1, the value is 8. The addition is unsigned and wraps on overflow.
Result<std::optional<uint64_t>> Map::get(std::span<const uint8_t> key) const {
  Node current = root_;
  uint64_t value = 0;
  for (uint8_t byte : key) {
    auto i = current.find_input(byte);
    if (!i) return std::optional<uint64_t>();
    const Transition t = current.transition(*i);
    value += t.output;
    // The target may be address 0, which decodes to the empty final node, or the invalid address
    // of a corrupt delta, which fails here.
    auto next = node(t.target);
    if (!next) return fail(next.error());
    current = *next;
  }
  // The key's bytes all matched, but it is only a prefix of longer keys unless this node is final.
  if (!current.is_final()) return std::optional<uint64_t>();
  return std::optional<uint64_t>(value + current.final_output());
}

Result<std::optional<uint64_t>> Map::get(std::string_view key) const { return get(as_bytes(key)); }

Result<bool> Map::contains(std::span<const uint8_t> key) const {
  auto v = get(key);
  if (!v) return fail(v.error());
  // Tests for presence and not for the number, since a key may be stored with value 0.
  return v->has_value();
}

Result<bool> Map::contains(std::string_view key) const { return contains(as_bytes(key)); }

StreamBuilder Map::range() const { return StreamBuilder(*this, nullptr); }

StreamBuilder Map::search(std::shared_ptr<const Automaton> automaton) const {
  return StreamBuilder(*this, std::move(automaton));
}

Result<Set> Set::open(std::span<const uint8_t> bytes, std::shared_ptr<const void> keep_alive) {
  auto map = Map::open(bytes, std::move(keep_alive));
  if (!map) return fail(map.error());
  return Set(std::move(*map));
}

Result<Set> Set::open(std::vector<uint8_t> bytes) {
  auto map = Map::open(std::move(bytes));
  if (!map) return fail(map.error());
  return Set(std::move(*map));
}

}  // namespace plat::fst
