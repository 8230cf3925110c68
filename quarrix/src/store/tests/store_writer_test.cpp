/*
 * Checks the document-store writer by writing stores, reopening them and comparing documents,
 * checkpoints and raw bytes. Most tests build their input with varied_docs, write it through
 * write_store and compare it with expect_all_documents. Others drive StoreWriter directly, to see
 * how damaged checkpoints, a failing sink or a missing close are handled. Nearly all of them run
 * both with and without the writer's thread, because errors may surface at a different call in
 * each mode.
 */
#include "quarrix/src/store/store_writer.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/testing/run_process.hpp"
#include "quarrix/common/vint.hpp"
#include "quarrix/src/store/lz4_block.hpp"
#include "quarrix/src/store/store_footer.hpp"
#include "quarrix/src/store/tests/store_test_support.hpp"

namespace quarrix {
namespace {

using B = std::vector<std::uint8_t>;
using store_test::doc_bytes;
using store_test::open_store;
using store_test::to_vec;
using store_test::write_store;

std::vector<B> varied_docs(std::uint32_t n) {
  std::vector<B> docs;
  // Sizes are uneven on purpose: document 1 has 37 bytes, document 25 has 925 % 900 = 25, and
  // document 50 has 50 + 20000. Every fiftieth document, starting with document 0, is thus larger
  // than the biggest block size used here, 16384.
  for (std::uint32_t i = 0; i < n; ++i) docs.push_back(doc_bytes(i, (i * 37) % 900 + (i % 50 == 0 ? 20000 : 0)));
  return docs;
}

void expect_all_documents(const StoreReader& reader, const std::vector<B>& docs) {
  for (std::uint32_t i = 0; i < docs.size(); ++i) {
    auto bytes = reader.get_document_bytes(i);
    ASSERT_TRUE(bytes) << i << ": " << bytes.error().text();
    ASSERT_EQ(to_vec(*bytes), docs[i]) << i;
  }
  // The id just past the end has to fail, which catches a store that holds more documents than
  // were written.
  EXPECT_FALSE(reader.get_document_bytes(static_cast<std::uint32_t>(docs.size())));
}

TEST(StoreWriter, RoundTripsInEveryMode) {
  const auto docs = varied_docs(700);
  for (Compressor compressor : {Compressor::None, Compressor::Lz4}) {
    for (bool thread : {false, true}) {
      for (std::size_t block_size : {std::size_t{0}, std::size_t{1000}, std::size_t{16384}}) {
        SCOPED_TRACE(::testing::Message() << "compressor " << int(compressor) << " thread " << thread << " block "
                                          << block_size);
        // The cache holds only 3 blocks, so reading the whole store in order keeps loading new
        // ones.
        StoreReader reader = open_store(write_store(docs, {compressor, block_size, thread}), 3);
        EXPECT_EQ(reader.compressor(), static_cast<std::uint8_t>(compressor));
        EXPECT_EQ(reader.doc_store_version(), 2U);
        expect_all_documents(reader, docs);
        const auto cps = reader.block_checkpoints();
        if (block_size == 0) EXPECT_EQ(cps.size(), docs.size());
        for (const auto& c : cps) {
          // Blocks are cut once bytes plus 8 per document pass the size; a document is never split.
          std::size_t bytes = 0;
          // The last document is left out of the sum because it is the one that may push the block
          // past its size. If documents 1 to 7 share a block of size 1000, the loop adds documents
          // 1 to 6: 777 bytes plus 48 is 825, within the limit, while document 7 would bring it to
          // 1092. For size 0 a second document in a block would already fail here.
          for (std::uint32_t d = c.doc_start; d + 1 < c.doc_end; ++d) bytes += docs[d].size() + 8;
          EXPECT_LE(bytes, block_size);
        }
      }
    }
  }
}

TEST(StoreWriter, SmallStoreLayouts) {
  // No documents: empty block data, skip index 0x80, offset 0.
  const FileSlice empty = write_store({}, {});
  auto empty_bytes = to_vec(*empty.read_bytes());
  // One byte of skip index plus 28 bytes of footer.
  ASSERT_EQ(empty_bytes.size(), 29U);
  EXPECT_EQ(empty_bytes[0], 0x80);
  auto footer = DocStoreFooter{2, 0, 1}.serialize();
  EXPECT_TRUE(std::equal(footer.begin(), footer.end(), empty_bytes.begin() + 1));

  // One document of 100 bytes: one LZ4 block of 108 bytes, one layer with one checkpoint.
  const B doc = doc_bytes(1, 100);
  const FileSlice one = write_store({doc}, {Compressor::Lz4, 16384, true});
  const B bytes = to_vec(*one.read_bytes());
  StoreReader reader = open_store(one);
  const auto cps = reader.block_checkpoints();
  ASSERT_EQ(cps.size(), 1U);
  const std::uint64_t stored = cps[0].byte_end;
  EXPECT_EQ(cps[0], (Checkpoint{0, 1, 0, stored}));
  auto block = lz4_decompress_block(std::span(bytes).first(stored));
  ASSERT_TRUE(block);
  B want = doc;
  // The uncompressed block ends with a table of one u32 offset, 0, and then the u32 document
  // count, 1, both little-endian; that is 100 + 4 + 4 = 108 bytes.
  want.insert(want.end(), {0, 0, 0, 0, 1, 0, 0, 0});
  EXPECT_EQ(to_vec(*block), want);
  B skip = {0x81};
  // The layer holds a count of 1, first document 0, first byte 0, 1 document, and then the stored
  // block length. The skip index puts the number of layers and the length of this layer before it.
  B layer = {0x81, 0x80, 0x80, 0x81};
  vint_write_u64(stored, layer);
  vint_write_u64(layer.size(), skip);
  skip.insert(skip.end(), layer.begin(), layer.end());
  // Whatever lies between the block data and the 28-byte footer must be exactly this skip index,
  // without padding.
  EXPECT_EQ(B(bytes.begin() + static_cast<std::ptrdiff_t>(stored), bytes.end() - 28), skip);
}

TEST(StoreWriter, StacksStoresAndIteratesWithAFilter) {
  const auto first = varied_docs(10);
  std::vector<B> second;
  for (std::uint32_t i = 0; i < 3; ++i) second.push_back(doc_bytes(100 + i, 30));
  // Block size 0 gives this store one block per document, while the next one keeps its three
  // documents in a single block, so both shapes get stacked.
  const StoreReader a = open_store(write_store(first, {Compressor::Lz4, 0, false}), 1);
  const StoreReader b = open_store(write_store(second, {Compressor::Lz4, 16384, false}), 1);
  ASSERT_EQ(b.block_checkpoints().size(), 1U);
  for (bool thread : {false, true}) {
    // Ten documents of their own, then the two stores stacked.
    const FileSlice merged = write_store(first, {Compressor::Lz4, 16384, thread}, {&b, &a});
    const StoreReader reader = open_store(merged);
    std::vector<B> all = first;
    all.insert(all.end(), second.begin(), second.end());
    all.insert(all.end(), first.begin(), first.end());
    expect_all_documents(reader, all);
    const auto cps = reader.block_checkpoints();
    // Documents 1 to 9 total 1665 bytes and do not fill a block of 16384. A checkpoint can start
    // at 10 only if the writer closes that open block before it stacks b.
    auto at = std::find_if(cps.begin(), cps.end(), [](const Checkpoint& c) { return c.doc_start == 10; });
    ASSERT_NE(at, cps.end());
    ASSERT_NE(at, cps.begin());
    const Checkpoint stacked = *at;
    EXPECT_EQ(stacked.doc_end, 13U);
    EXPECT_EQ(stacked.byte_start, (at - 1)->byte_end);
    // The stacked block takes as many bytes as all the block data of b.
    EXPECT_EQ(stacked.byte_end - stacked.byte_start, b.block_data().len());

    std::vector<std::uint32_t> seen;
    // The filter also picks 12, the last of the three documents in b's block, so skipping inside a
    // shared block is covered as well as skipping whole blocks.
    reader.for_each_document([](std::uint32_t d) { return d % 3 == 0; },
                             [&](std::uint32_t d, IoResult<OwnedBytes> bytes) {
                               ASSERT_TRUE(bytes);
                               EXPECT_EQ(to_vec(*bytes), all[d]);
                               seen.push_back(d);
                             });
    EXPECT_EQ(seen, (std::vector<std::uint32_t>{0, 3, 6, 9, 12, 15, 18, 21}));
  }
}

// Stacking takes checkpoints from index bytes: every change of a skip-index byte that still opens is
// stacked or refused as data corruption, never thrown, and what is stacked reads back.
TEST(StoreWriter, StackingRefusesCheckpointsThatDoNotTileTheBlocks) {
  const auto docs = varied_docs(60);
  const B good = to_vec(*write_store(docs, {Compressor::Lz4, 0, false}).read_bytes());
  const StoreReader intact = open_store(FileSlice(OwnedBytes(B(good))));
  // The skip index begins where the block data ends. Only its bytes are damaged below; blocks and
  // footer stay as written.
  const std::size_t skip_start = intact.block_data().len();
  const std::size_t skip_end = skip_start + intact.skip_index_len();
  int refused = 0;
  for (std::size_t at = skip_start; at < skip_end; ++at) {
    // The masks flip the lowest bit, bit 6, and all eight bits of the byte.
    for (std::uint8_t mask : {std::uint8_t{0x01}, std::uint8_t{0x40}, std::uint8_t{0xFF}}) {
      B damaged = good;
      damaged[at] ^= mask;
      auto reader = StoreReader::open(FileSlice(OwnedBytes(std::move(damaged))), 1);
      // Damage that already stops the store from opening never reaches stack, so it is passed
      // over.
      if (!reader) continue;
      for (bool thread : {false, true}) {
        RamDirectory dir;
        auto handle = dir.open_write("s.store");
        ASSERT_TRUE(handle);
        StoreWriter writer(std::move(*handle), Compressor::Lz4, 16384, thread);
        IoStatus stacked;
        EXPECT_NO_THROW(stacked = writer.stack(*reader)) << "byte " << at << " ^ " << int(mask);
        // A refusal may come from stack or only from close, so close runs after a successful stack
        // and either error counts.
        if (stacked) stacked = writer.close();
        if (!stacked) {
          ++refused;
          continue;
        }
        const StoreReader copy = open_store(*dir.open_read("s.store"), 1);
        // The writer had no documents of its own, so ids and byte positions start at 0 in both
        // stores and the checkpoints can be compared without shifting.
        EXPECT_EQ(copy.block_checkpoints(), reader->block_checkpoints()) << "byte " << at << " ^ " << int(mask);
      }
    }
  }
  // Without at least one refusal the loop would not have exercised the check at all.
  EXPECT_GT(refused, 0);
}

// A sink that accepts `budget` bytes, then fails every write.
class FailingWriter final : public TerminableWriter {
 public:
  explicit FailingWriter(std::size_t budget) : budget_(budget) {}
  IoResult<std::size_t> write(ByteSpan data) override {
    // A write is taken whole or not at all, and a refused one spends nothing: with 100 bytes left,
    // 101 fail and 100 still pass.
    if (data.size() > budget_) return io_fail(IoError(IoErrorKind::PermissionDenied, "disk says no"));
    budget_ -= data.size();
    return data.size();
  }
  IoStatus flush() override { return {}; }
  IoStatus terminate() override { return {}; }

 private:
  std::size_t budget_;
};

TEST(StoreWriter, WriteFailuresReachTheCaller) {
  const auto docs = varied_docs(400);
  for (bool thread : {false, true}) {
    // Document 0 alone has 20000 uncompressed bytes, twice the budget, so the sink is certain to
    // run out.
    StoreWriter writer(WriteHandle(std::make_unique<FailingWriter>(10000)), Compressor::None, 4096, thread);
    IoStatus failed;
    for (const auto& d : docs) {
      failed = writer.store(d);
      if (!failed) break;
    }
    // If every store call passed, the error has yet to surface and close must report it. After a
    // failed store, that first error is kept for the check below.
    if (failed) failed = writer.close();
    ASSERT_FALSE(failed) << thread;
    EXPECT_EQ(failed.error().message(), "disk says no");
    // A writer that failed never finishes the file afterwards.
    auto again = writer.close();
    ASSERT_FALSE(again);
    // With a thread, the first failure has already joined it, so a second close can only say so;
    // without one, the sink's error comes back again.
    EXPECT_EQ(again.error().message(), thread ? "Thread already joined." : "disk says no");
  }
}

TEST(StoreWriter, DroppedWriterLeavesNoFinishedStore) {
  for (bool thread : {false, true}) {
    RamDirectory dir;
    {
      // Block size 0 closes a block for every document, so the writer has had finished blocks to
      // pass on before the inner scope destroys it without close.
      StoreWriter writer(std::move(*dir.open_write("s.store")), Compressor::Lz4, 0, thread);
      for (const auto& d : varied_docs(20)) ASSERT_TRUE(writer.store(d));
    }
    auto body = dir.open_read("s.store");
    // The file may be absent or partial; both are accepted, as long as what exists does not open
    // as a store.
    if (body) EXPECT_FALSE(StoreReader::open(*body, 1)) << thread;
  }
}

// A second producer: stores written by an independent Python writer (with python3-lz4) read back here.
TEST(StoreWriter, ReadsStoresOfAnIndependentWriter) {
  const std::filesystem::path script = std::filesystem::path(QUARRIX_STORE_TEST_DIR) / "write_store.py";
  // The process id keeps test runs going on at the same time from sharing a file.
  const auto out = std::filesystem::temp_directory_path() / ("docstore-" + std::to_string(::getpid()) + ".bin");
  const auto result = plat::testing::run_process("/usr/bin/python3", {script.string(), out.string()});
  ASSERT_EQ(result.status, 0) << "needs Debian's python3-lz4: " << result.err;
  std::ifstream in(out, std::ios::binary);
  B bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::filesystem::remove(out);
  const StoreReader reader = open_store(FileSlice(OwnedBytes(bytes)));
  // The script stores 300 documents "doc-<i>" repeated i % 17 + 1 times, 5 per block.
  std::vector<B> want;
  for (int i = 0; i < 300; ++i) {
    std::string text;
    // Document 0 is "doc-0" once; document 18 is "doc-18" twice, as 18 % 17 + 1 = 2.
    for (int k = 0; k < i % 17 + 1; ++k) text += "doc-" + std::to_string(i);
    want.emplace_back(text.begin(), text.end());
  }
  EXPECT_EQ(reader.block_checkpoints().size(), 60U);
  expect_all_documents(reader, want);
}

}  // namespace
}  // namespace quarrix
