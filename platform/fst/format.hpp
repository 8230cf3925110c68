#pragma once
// The node encoding inside a map's header and footer (shared by the builder and the reader).
//
// Addresses are byte offsets from the start of the map. The builder writes a node only after every
// node it points to, so each transition's target lies before the node itself (or is address 0, the
// empty final node, which takes no bytes). The reader relies on this: a walk from the root goes to
// ever smaller addresses, so no corrupt map can make it run in a circle.
//
// A node starts with a flag byte:
//   bit 7     final
//   bit 6     a final output follows the transitions (LEB128); only on a final node
//   bit 5     (one-transition nodes) the transition carries an output
//   bits 0-4  the transition count n, 0 to 30; 31 means that the next byte holds n - 1 (n up to 256)
// then, by n:
//   n == 0    nothing (such a node must be final: every walk from the root ends at a final node)
//   n == 1    the label byte, LEB128 (node address - target address), LEB128 output when bit 5
//   n >= 2    one byte (target width << 4 | output width): the target width is 1 to 8 bytes, the
//             output width 0 to 8 bytes (0: every output is 0); then the n labels in strictly
//             ascending order, the n target deltas (node address - target address, little-endian,
//             target-width bytes each) and the n outputs (little-endian, output-width bytes each)
// and the final output when bit 6 is set.
//
// A key's value is the sum of the outputs along its path plus the final output of its last node.
// The builder pushes outputs towards the root (a transition keeps the smallest value below it), so
// suffixes are shared between keys, and it reuses a frozen node whenever an identical one is still
// in its bounded registry.

#include <cstdint>
#include <cstring>
#include <span>

#include "platform/error/error.hpp"
#include "platform/fst/map.hpp"

namespace plat::fst {

inline constexpr uint8_t kFinalFlag = 0x80;
inline constexpr uint8_t kFinalOutputFlag = 0x40;
inline constexpr uint8_t kSingleOutputFlag = 0x20;
inline constexpr uint8_t kCountMask = 0x1f;
inline constexpr uint8_t kCountInNextByte = 31;

// A target address no node can have; what a corrupt target delta decodes to.
inline constexpr uint64_t kInvalidAddress = ~uint64_t{0};

inline uint64_t read_le(const uint8_t* p, unsigned width) {
  uint64_t v = 0;
  for (unsigned i = 0; i < width; ++i) v |= uint64_t{p[i]} << (8 * i);
  return v;
}

inline uint64_t read_u64_le(const uint8_t* p) { return read_le(p, 8); }

// Decodes the node at `address` of `map` (whose header and footer sizes were checked), with every
// byte it reads checked against the node area.
Result<Node> decode_node(std::span<const uint8_t> map, uint64_t address);

}  // namespace plat::fst
