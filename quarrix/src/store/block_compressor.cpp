/*
 * Appends blocks to one output while written_ and first_doc_ hold the next free byte and document,
 * from which each new checkpoint takes its start. Fresh blocks and blocks copied from another
 * store may be mixed. close must come last, because it puts the index behind the blocks and
 * terminates the output.
 */
#include "quarrix/src/store/block_compressor.hpp"

#include <limits>
#include <stdexcept>
#include <string>

#include "quarrix/src/store/lz4_block.hpp"
#include "quarrix/src/store/store_footer.hpp"

namespace quarrix {

IoStatus DocStoreBlockCompressor::write(std::span<const std::uint8_t> bytes) {
  if (auto st = output_.write_all(bytes); !st) return st;
  written_ += bytes.size();
  return {};
}

IoStatus DocStoreBlockCompressor::compress_block(std::span<const std::uint8_t> block, std::uint32_t num_docs) {
  if (num_docs == 0) throw std::logic_error("assertion failed: num_docs_in_block > 0");
  std::span<const std::uint8_t> stored = block;
  if (compressor_ == 1) {
    // The buffer is reused between blocks, and must be emptied because lz4_compress_block appends.
    intermediary_.clear();
    if (auto st = lz4_compress_block(block, intermediary_); !st) return st;
    stored = intermediary_;
  }
  // Taken before write moves written_: at 100, a stored block of 40 bytes gets the byte range 100
  // to 140.
  const std::uint64_t start = written_;
  if (auto st = write(stored); !st) return st;
  skip_index_.insert({first_doc_, first_doc_ + num_docs, start, written_});
  first_doc_ += num_docs;
  return {};
}

IoStatus DocStoreBlockCompressor::append_store(const StoreReader& other) {
  const std::uint64_t base = written_;
  const std::uint32_t first = first_doc_;
  auto data = other.block_data().read_bytes();
  if (!data) return io_fail(data.error());
  const std::vector<Checkpoint> checkpoints = other.block_checkpoints();
  // The checkpoints come from index bytes: they must tile the copied blocks, documents and bytes both,
  // before the skip index of this store takes them.
  Checkpoint previous;
  // All checks run before the first write, so refused checkpoints leave this store's output and
  // counters untouched. previous starts as all zeros, which forces the first checkpoint to begin
  // at document 0 and byte 0. Comparing with the maximum less first keeps the shifted document
  // numbers within 32 bits.
  for (const Checkpoint& c : checkpoints) {
    if (!c.follows(previous) || c.doc_end <= c.doc_start || c.byte_end < c.byte_start ||
        c.doc_end > std::numeric_limits<std::uint32_t>::max() - first) {
      return io_fail(IoError::invalid_data("doc store checkpoints out of order, data corruption"));
    }
    previous = c;
  }
  // With no checkpoints this end is 0, so only empty block data passes.
  if (previous.byte_end != data->len()) {
    return io_fail(IoError::invalid_data("doc store checkpoints end at byte " + std::to_string(previous.byte_end) +
                                         " of " + std::to_string(data->len()) + " bytes of blocks, data corruption"));
  }
  if (auto st = write(data->as_slice()); !st) return st;
  for (const Checkpoint& c : checkpoints) {
    // With first 10 and base 500, documents 0 to 4 in bytes 0 to 90 become documents 10 to 14 in
    // bytes 500 to 590.
    Checkpoint shifted{c.doc_start + first, c.doc_end + first, c.byte_start + base, c.byte_end + base};
    skip_index_.insert(shifted);
    first_doc_ = shifted.doc_end;
  }
  return {};
}

IoStatus DocStoreBlockCompressor::close() {
  DocStoreFooter footer;
  // Read before the tail is written, so it marks where the blocks end and the skip index begins.
  footer.offset = written_;
  footer.compressor = compressor_;
  std::vector<std::uint8_t> tail;
  skip_index_.write(tail);
  const auto footer_bytes = footer.serialize();
  tail.insert(tail.end(), footer_bytes.begin(), footer_bytes.end());
  if (auto st = write(tail); !st) return st;
  return output_.terminate();
}

}  // namespace quarrix
