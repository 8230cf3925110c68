#pragma once
// The layered skip index of the document store. Layer 0 holds one checkpoint per stored block; layer
// k+1 one per checkpoint block of layer k. Stored as: VInt layer count, the layers' running end
// offsets (coarsest layer first), then the layers' bytes in that order.
#include <cstdint>
#include <optional>
#include <vector>

#include "quarrix/ownedbytes/owned_bytes.hpp"
#include "quarrix/src/error/io_error.hpp"
#include "quarrix/src/store/checkpoint.hpp"

namespace quarrix {

class SkipIndex {
 public:
  // Reads the layer table; an unreadable table or end offsets that descend or run past the bytes are
  // invalid data.
  static IoResult<SkipIndex> open(const OwnedBytes& bytes);

  std::size_t num_layers() const { return layers_.size(); }
  // The checkpoint of the block holding `doc`, or nothing.
  std::optional<Checkpoint> seek(std::uint32_t doc) const;
  // Every layer-0 checkpoint, in order.
  std::vector<Checkpoint> block_checkpoints() const;

 private:
  // Coarsest first.
  std::vector<OwnedBytes> layers_;
};

class SkipIndexBuilder {
 public:
  // Registers a checkpoint in layer 0; it must follow the previous one of its layer (a broken
  // invariant throws std::logic_error).
  void insert(const Checkpoint& checkpoint);
  // Finishes the open checkpoint blocks and appends the serialised index.
  void write(std::vector<std::uint8_t>& out);

 private:
  struct Layer {
    std::vector<std::uint8_t> buffer;
    std::vector<Checkpoint> block;
  };
  // Appends to the layer's open block; returns the checkpoint of a block that became full.
  static std::optional<Checkpoint> push(Layer& layer, const Checkpoint& checkpoint);
  static std::optional<Checkpoint> flush_block(Layer& layer);
  std::vector<Layer> layers_;
};

}  // namespace quarrix
