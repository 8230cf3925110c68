#include "quarrix/src/store/block_compressor.hpp"

#include <stdexcept>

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
    intermediary_.clear();
    if (auto st = lz4_compress_block(block, intermediary_); !st) return st;
    stored = intermediary_;
  }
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
  if (auto st = write(data->as_slice()); !st) return st;
  for (const Checkpoint& c : other.block_checkpoints()) {
    Checkpoint shifted{c.doc_start + first, c.doc_end + first, c.byte_start + base, c.byte_end + base};
    skip_index_.insert(shifted);
    first_doc_ = shifted.doc_end;
  }
  return {};
}

IoStatus DocStoreBlockCompressor::close() {
  DocStoreFooter footer;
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
