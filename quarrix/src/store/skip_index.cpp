/*
 * Finds the stored block that holds a document through layers of checkpoints, and builds those
 * layers. The builder works from the finest layer up: a full checkpoint block is encoded into its
 * layer's buffer and summarised as one checkpoint of the layer above. Writing closes the partial
 * blocks and puts the coarsest layer first, the order in which a lookup descends.
 */
#include "quarrix/src/store/skip_index.hpp"

#include <stdexcept>

#include "quarrix/common/vint.hpp"

namespace quarrix {
namespace {
constexpr std::size_t kCheckpointsPerBlock = 8;
}

IoResult<SkipIndex> SkipIndex::open(const OwnedBytes& bytes) {
  std::span<const std::uint8_t> cursor = bytes.as_slice();
  auto num_layers = vint_read_u64(cursor);
  if (!num_layers) return io_fail(num_layers.error());
  // An end offset takes at least one byte, so a count above the bytes left cannot be true; this
  // also bounds the reserve below.
  if (*num_layers > cursor.size()) return io_fail(IoError::invalid_data("corrupted skip index: bad layer count"));
  std::vector<std::uint64_t> ends;
  ends.reserve(*num_layers);
  for (std::uint64_t i = 0; i < *num_layers; ++i) {
    auto end = vint_read_u64(cursor);
    if (!end) return io_fail(end.error());
    ends.push_back(*end);
  }
  const std::size_t data_start = bytes.len() - cursor.size();
  const OwnedBytes data = bytes.slice(data_start, bytes.len());
  SkipIndex index;
  std::uint64_t start = 0;
  for (std::uint64_t end : ends) {
    if (end < start || end > data.len()) {
      return io_fail(IoError::invalid_data("corrupted skip index: layer offsets out of order or out of range"));
    }
    index.layers_.push_back(data.slice(start, end));
    start = end;
  }
  return index;
}

// Descends from the coarsest layer. In upper layers byte_start is an offset into the next layer's
// bytes; in the last it is an offset into the block data. The zeroed start makes the first layer
// scan from its beginning.
std::optional<Checkpoint> SkipIndex::seek(std::uint32_t doc) const {
  if (layers_.empty()) return std::nullopt;
  Checkpoint current{};
  for (const OwnedBytes& layer : layers_) {
    // The offset comes from index bytes, and subspan past the end would be undefined behaviour.
    if (current.byte_start > layer.len()) return std::nullopt;
    std::span<const std::uint8_t> cursor = layer.as_slice().subspan(current.byte_start);
    std::optional<Checkpoint> found;
    while (!found && !cursor.empty()) {
      auto block = read_checkpoint_block(cursor);
      if (!block) break;
      for (const Checkpoint& c : *block) {
        // The first range ending after doc is taken, as ends are exclusive: with ends 1, 3 and 6,
        // doc 3 selects the third.
        if (c.doc_end > doc) {
          found = c;
          break;
        }
      }
    }
    if (!found) return std::nullopt;
    current = *found;
  }
  return current;
}

std::vector<Checkpoint> SkipIndex::block_checkpoints() const {
  std::vector<Checkpoint> out;
  if (layers_.empty()) return out;
  std::span<const std::uint8_t> cursor = layers_.back().as_slice();
  while (!cursor.empty()) {
    auto block = read_checkpoint_block(cursor);
    // An unreadable block ends the list early without an error.
    if (!block) break;
    out.insert(out.end(), block->begin(), block->end());
  }
  return out;
}

// The byte range handed up is where the block lands in this layer's buffer, so the size is taken
// before and after encoding.
std::optional<Checkpoint> SkipIndexBuilder::flush_block(Layer& layer) {
  if (layer.block.empty()) return std::nullopt;
  const std::uint64_t before = layer.buffer.size();
  write_checkpoint_block(layer.block, layer.buffer);
  Checkpoint up{layer.block.front().doc_start, layer.block.back().doc_end, before, layer.buffer.size()};
  layer.block.clear();
  return up;
}

std::optional<Checkpoint> SkipIndexBuilder::push(Layer& layer, const Checkpoint& checkpoint) {
  if (!layer.block.empty() && !checkpoint.follows(layer.block.back())) {
    throw std::logic_error("assertion failed: checkpoint.follows(prev_checkpoint)");
  }
  layer.block.push_back(checkpoint);
  if (layer.block.size() < kCheckpointsPerBlock) return std::nullopt;
  return flush_block(layer);
}

// A full block cascades upwards: the 8th insert creates layer 1, the 64th layer 2.
void SkipIndexBuilder::insert(const Checkpoint& checkpoint) {
  std::optional<Checkpoint> pending = checkpoint;
  for (std::size_t level = 0; pending; ++level) {
    if (level == layers_.size()) {
      layers_.emplace_back();
      layers_.back().block.reserve(16);
    }
    pending = push(layers_[level], *pending);
  }
}

void SkipIndexBuilder::write(std::vector<std::uint8_t>& out) {
  std::optional<Checkpoint> handed_up;
  // Finest first, since each partial block's summary must join the next layer before that one is
  // flushed. The top layer's summary is dropped, having no layer to go to.
  for (Layer& layer : layers_) {
    if (handed_up) {
      if (!layer.block.empty() && !handed_up->follows(layer.block.back())) {
        throw std::logic_error("assertion failed: checkpoint.follows(prev_checkpoint)");
      }
      layer.block.push_back(*handed_up);
    }
    handed_up = flush_block(layer);
  }
  vint_write_u64(layers_.size(), out);
  std::uint64_t total = 0;
  for (auto it = layers_.rbegin(); it != layers_.rend(); ++it) {
    // Ends accumulate: layers of 20 and 90 bytes are listed as 20 and 110.
    total += it->buffer.size();
    vint_write_u64(total, out);
  }
  for (auto it = layers_.rbegin(); it != layers_.rend(); ++it) {
    out.insert(out.end(), it->buffer.begin(), it->buffer.end());
  }
}

}  // namespace quarrix
