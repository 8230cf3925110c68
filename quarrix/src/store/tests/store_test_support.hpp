/*
 * Builds document stores in memory for the tests and reads them back. Bytes from doc_bytes go
 * through write_store, which runs a StoreWriter over a RamDirectory, and open_store turns the
 * returned body into a reader. The checks inside are EXPECT macros, so a failure is recorded
 * without ending the calling test.
 */
#pragma once
// Helpers of the document-store tests: writing a store into memory and opening it again.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quarrix/src/directory/ram_directory.hpp"
#include "quarrix/src/store/store_reader.hpp"
#include "quarrix/src/store/store_writer.hpp"

namespace quarrix::store_test {

inline std::vector<std::uint8_t> doc_bytes(std::uint32_t i, std::size_t size) {
  std::vector<std::uint8_t> d(size);
  // The first byte depends on i alone, so 256 successive non-empty documents all differ; i = 1, k
  // = 8 gives 31 + 8 * 1 = 39.
  for (std::size_t k = 0; k < size; ++k) d[k] = static_cast<std::uint8_t>((i * 31 + k * (k % 7)) & 0xFF);
  return d;
}

struct StoreOptions {
  Compressor compressor = Compressor::Lz4;
  std::size_t block_size = 16384;
  bool thread = false;
};

// Writes `docs` (then stacks `stacked`, if any) and returns the store body.
inline FileSlice write_store(const std::vector<std::vector<std::uint8_t>>& docs, StoreOptions opts,
                             const std::vector<const StoreReader*>& stacked = {}) {
  RamDirectory dir;
  auto handle = dir.open_write("s.store");
  EXPECT_TRUE(handle);
  StoreWriter writer(std::move(*handle), opts.compressor, opts.block_size, opts.thread);
  for (const auto& d : docs) EXPECT_TRUE(writer.store(d));
  for (const StoreReader* r : stacked) EXPECT_TRUE(writer.stack(*r));
  // Closing has to precede open_read, since a store left unclosed does not open.
  EXPECT_TRUE(writer.close());
  auto slice = dir.open_read("s.store");
  EXPECT_TRUE(slice);
  return *slice;
}

inline StoreReader open_store(const FileSlice& body, std::size_t cache = 10) {
  auto reader = StoreReader::open(body, cache);
  EXPECT_TRUE(reader) << reader.error().text();
  return std::move(*reader);
}

inline std::vector<std::uint8_t> to_vec(const OwnedBytes& b) { return {b.as_slice().begin(), b.as_slice().end()}; }

}  // namespace quarrix::store_test
