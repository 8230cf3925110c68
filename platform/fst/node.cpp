// Decoding one node of a map (layout in format.hpp).

#include <algorithm>
#include <string>

#include "platform/fst/format.hpp"

namespace plat::fst {
namespace {

Error corrupt(uint64_t address, const char* what) {
  return Error("node at address " + std::to_string(address) + ": " + what, ErrorKind::Parse);
}

// LEB128 of at most 10 bytes that fits in 64 bits, read from [*pos, end).
bool read_varint(const uint8_t* base, uint64_t end, uint64_t* pos, uint64_t* value) {
  // Each byte gives seven bits, lowest first, so 0xAC 0x02 is 44 + (2 << 7) = 300. On failure
  // `*value` is left alone, though `*pos` may have advanced.
  uint64_t v = 0;
  for (unsigned shift = 0; shift < 64; shift += 7) {
    if (*pos >= end) return false;
    uint8_t byte = base[(*pos)++];
    // At the tenth byte only bit 63 is left, so anything above 1 would overflow or ask for another
    // byte.
    if (shift == 63 && byte > 1) return false;
    v |= uint64_t{byte & 0x7fu} << shift;
    if ((byte & 0x80) == 0) {
      *value = v;
      return true;
    }
  }
  return false;
}

// From address 100, a delta of 30 leads to 70 and a delta of 100 to the empty final node at 0.
// Delta 0 would point a node at itself and a larger delta would wrap around; both become an
// address that `decode_node` refuses, so the error appears only if the transition is followed.
uint64_t target_of(uint64_t address, uint64_t delta) {
  return delta == 0 || delta > address ? kInvalidAddress : address - delta;
}

}  // namespace

Result<Node> decode_node(std::span<const uint8_t> map, uint64_t address) {
  Node node;
  node.address_ = address;
  if (address == kEmptyFinalAddress) return node;  // final, no transitions, output 0

  // Needs a map of at least `kMinMapSize` bytes, or the subtraction wraps; `Map::open` guarantees
  // this. The range check also catches `kInvalidAddress`, which lies past any end.
  const uint64_t end = map.size() - kFooterSize;
  if (address < kHeaderSize || address >= end) return fail(corrupt(address, "address outside the node area"));
  const uint8_t* base = map.data();
  uint64_t pos = address;

  const uint8_t flags = base[pos++];
  node.final_ = (flags & kFinalFlag) != 0;
  const bool has_final_output = (flags & kFinalOutputFlag) != 0;
  const bool single_output = (flags & kSingleOutputFlag) != 0;
  if (has_final_output && !node.final_) return fail(corrupt(address, "final output on a node that is not final"));

  unsigned n = flags & kCountMask;
  if (n == kCountInNextByte) {
    if (pos >= end) return fail(corrupt(address, "truncated transition count"));
    // A next byte of 31 means 32 transitions and 255 means 256, which is why the count is stored
    // in 16 bits. A byte of 0 gives one transition and takes the single-transition branch below.
    n = unsigned{base[pos++]} + 1;
  }
  if (single_output && n != 1) return fail(corrupt(address, "unknown flag"));
  node.num_transitions_ = static_cast<uint16_t>(n);

  if (n == 0) {
    if (!node.final_) return fail(corrupt(address, "node without transitions that is not final"));
  } else if (n == 1) {
    if (pos >= end) return fail(corrupt(address, "truncated transition"));
    node.single_label_ = base[pos++];
    uint64_t delta = 0;
    if (!read_varint(base, end, &pos, &delta)) return fail(corrupt(address, "bad target"));
    node.single_target_ = target_of(address, delta);
    if (single_output && !read_varint(base, end, &pos, &node.single_output_)) {
      return fail(corrupt(address, "bad transition output"));
    }
  } else {
    if (pos >= end) return fail(corrupt(address, "truncated widths"));
    const uint8_t widths = base[pos++];
    node.target_width_ = widths >> 4;
    node.output_width_ = widths & 0x0f;
    if (node.target_width_ < 1 || node.target_width_ > 8 || node.output_width_ > 8) {
      return fail(corrupt(address, "bad transition widths"));
    }
    // With n = 3 and a width byte of 0x21, the table takes 3 * (1 + 2 + 1) = 12 bytes. The largest
    // possible table is 256 * 17 bytes, so the product cannot overflow, and `pos` never exceeds
    // `end`, so neither can the subtraction.
    const uint64_t table = uint64_t{n} * (1 + node.target_width_ + node.output_width_);
    if (table > end - pos) return fail(corrupt(address, "transition table past the node area"));
    // Points into the map's bytes without copying. As the whole table was just checked to fit,
    // `transition` can read from it without further bounds checks.
    node.labels_ = base + pos;
    pos += table;
  }

  if (has_final_output && !read_varint(base, end, &pos, &node.final_output_)) {
    return fail(corrupt(address, "bad final output"));
  }
  return node;
}

Transition Node::transition(size_t i) const {
  if (i >= num_transitions_) return {0, 0, kInvalidAddress};
  // `labels_` is null for a single-transition node, so this must return before the table is
  // touched.
  if (num_transitions_ == 1) return {single_label_, single_output_, single_target_};
  const size_t n = num_transitions_;
  const uint8_t* targets = labels_ + n;
  const uint8_t* outputs = targets + n * target_width_;
  Transition t;
  t.label = labels_[i];
  // For a node at address 200 with n = 3, target width 2 and output width 1, transition 1 has its
  // label at table offset 1, its delta at offsets 5 and 6 and its output at offset 10. A delta of
  // 50 gives target 150.
  t.target = target_of(address_, read_le(targets + i * target_width_, target_width_));
  t.output = output_width_ == 0 ? 0 : read_le(outputs + i * output_width_, output_width_);
  return t;
}

std::optional<size_t> Node::find_input(uint8_t label) const {
  if (num_transitions_ == 0) return std::nullopt;
  if (num_transitions_ == 1) return single_label_ == label ? std::optional<size_t>(0) : std::nullopt;
  // Up to eight labels are scanned one by one; longer tables use the binary search.
  if (num_transitions_ <= 8) {
    for (size_t i = 0; i < num_transitions_; ++i) {
      if (labels_[i] == label) return i;
    }
    return std::nullopt;
  }
  const size_t i = lower_bound(label);
  // `lower_bound` returns the count when every label is smaller, so the index is tested before the
  // label is read.
  if (i < num_transitions_ && labels_[i] == label) return i;
  return std::nullopt;
}

// With labels 'a', 'c' and 'f', asking for 'd' gives 2 and asking for 'g' gives 3, one past the
// last transition. Small counts are answered first because `labels_` is set only for two or more
// transitions.
size_t Node::lower_bound(uint8_t label) const {
  if (num_transitions_ == 0) return 0;
  if (num_transitions_ == 1) return single_label_ >= label ? 0 : 1;
  return static_cast<size_t>(std::lower_bound(labels_, labels_ + num_transitions_, label) - labels_);
}

}  // namespace plat::fst
