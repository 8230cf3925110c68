#pragma once
// A checkpoint of the document store's skip index: a document range and the byte range that holds it.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace quarrix {

struct Checkpoint {
  std::uint32_t doc_start = 0;
  std::uint32_t doc_end = 0;
  std::uint64_t byte_start = 0;
  std::uint64_t byte_end = 0;

  // Whether this checkpoint starts exactly where `prev` ends, in documents and in bytes.
  bool follows(const Checkpoint& prev) const { return doc_start == prev.doc_end && byte_start == prev.byte_end; }
  bool operator==(const Checkpoint&) const = default;
};

// Appends a checkpoint block: VInt count, VInt first document, VInt first byte start, then per
// checkpoint VInt document count and VInt byte count. An empty list writes nothing.
void write_checkpoint_block(const std::vector<Checkpoint>& checkpoints, std::vector<std::uint8_t>& out);

// Reads one checkpoint block from the front of `cursor` and advances it. Nothing when the block cannot
// be read, is empty, or describes ranges that do not fit the integer widths: the layer ends there.
std::optional<std::vector<Checkpoint>> read_checkpoint_block(std::span<const std::uint8_t>& cursor);

}  // namespace quarrix
