#pragma once
// Compresses and writes the blocks of a document store, keeps its skip index and finishes the file.
// Lives in the store writer or on its compressor thread.
#include <cstdint>
#include <span>
#include <vector>

#include "quarrix/src/directory/write_handle.hpp"
#include "quarrix/src/store/skip_index.hpp"
#include "quarrix/src/store/store_reader.hpp"

namespace quarrix {

class DocStoreBlockCompressor {
 public:
  DocStoreBlockCompressor(WriteHandle output, std::uint8_t compressor)
      : output_(std::move(output)), compressor_(compressor) {}

  // Writes one closed block holding `num_docs` (> 0) documents and registers its checkpoint.
  IoStatus compress_block(std::span<const std::uint8_t> block, std::uint32_t num_docs);
  // Appends another store's block data unchanged and registers its checkpoints, shifted.
  IoStatus append_store(const StoreReader& other);
  // Writes the skip index and the store footer, then terminates the file.
  IoStatus close();

 private:
  IoStatus write(std::span<const std::uint8_t> bytes);

  WriteHandle output_;
  std::uint8_t compressor_;
  std::uint32_t first_doc_ = 0;
  std::uint64_t written_ = 0;
  SkipIndexBuilder skip_index_;
  std::vector<std::uint8_t> intermediary_;
};

}  // namespace quarrix
