#include "quarrix/src/postings/block_segment_postings.hpp"
#include "quarrix/src/postings/postings_serializer.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "quarrix/common/vint.hpp"

namespace quarrix {
namespace {

struct Posting {
  DocId doc;
  std::uint32_t tf;
};

std::vector<std::uint8_t> serialize(const std::vector<Posting>& postings, RecordOption option,
                                    const FieldNormReader* norms = nullptr,
                                    const std::array<float, 256>* table = nullptr) {
  PostingsSerializer s(option, norms, table);
  for (const auto& p : postings) s.write_doc(p.doc, p.tf);
  std::vector<std::uint8_t> out;
  s.close_term(out);
  return out;
}

// Decodes every block; returns the postings and checks the cursor ends on an empty tail.
std::vector<Posting> decode(const std::vector<std::uint8_t>& bytes, std::uint32_t doc_freq, RecordOption field,
                            RecordOption requested, FreqMode expected_mode) {
  auto postings = BlockSegmentPostings::open(OwnedBytes(bytes), doc_freq, field, requested);
  EXPECT_TRUE(postings.has_value()) << (postings ? "" : postings.error().message());
  if (!postings) return {};
  EXPECT_EQ(postings->freq_mode(), expected_mode);
  std::vector<Posting> out;
  for (int guard = 0; guard < 1000 && !postings->docs().empty(); ++guard) {
    for (std::size_t i = 0; i < postings->docs().size(); ++i) out.push_back({postings->docs()[i], postings->freqs()[i]});
    EXPECT_TRUE(postings->advance().has_value());
  }
  EXPECT_TRUE(postings->docs().empty());
  EXPECT_EQ(postings->skip_reader().last_doc_in_block(), TERMINATED_DOC);
  return out;
}

std::vector<Posting> make(std::size_t n, DocId first, DocId step) {
  std::vector<Posting> v;
  for (std::size_t i = 0; i < n; ++i) v.push_back({static_cast<DocId>(first + i * step), static_cast<std::uint32_t>(1 + i % 7)});
  return v;
}

void expect_same(const std::vector<Posting>& got, const std::vector<Posting>& want, bool freqs) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].doc, want[i].doc) << i;
    EXPECT_EQ(got[i].tf, freqs ? want[i].tf : 1u) << i;
  }
}

TEST(BlockPostings, RoundTripAcrossBlockCountsAndRecordOptions) {
  struct Case {
    std::size_t n;
    DocId first, step;
  };
  // 127: tail only; 128: one full block and an empty tail; 300 and 700: full blocks then a tail.
  const std::vector<Case> cases = {{1, 0, 1}, {127, 5, 3}, {128, 0, 1}, {300, 0, 2}, {700, 1000, 1}, {256, 0, 40000}};
  for (RecordOption option : {RecordOption::Basic, RecordOption::WithFreqs, RecordOption::WithFreqsAndPositions}) {
    for (const auto& c : cases) {
      const auto want = make(c.n, c.first, c.step);
      const auto bytes = serialize(want, option);
      const auto n = static_cast<std::uint32_t>(c.n);
      const FreqMode read_mode = option == RecordOption::Basic ? FreqMode::None : FreqMode::Read;
      expect_same(decode(bytes, n, option, option, read_mode), want, option != RecordOption::Basic);
      const FreqMode skip_mode = option == RecordOption::Basic ? FreqMode::None : FreqMode::Skip;
      expect_same(decode(bytes, n, option, RecordOption::Basic, skip_mode), want, false);
    }
  }
}

TEST(BlockPostings, SkipEntriesCarryWidthsSumsAndOffsets) {
  // Documents 0..127: doc width 0 under the minus-one coding, no packed document bytes.
  const auto dense = make(128, 0, 1);
  for (auto [option, entry] : {std::pair{RecordOption::Basic, 5}, {RecordOption::WithFreqs, 8},
                               {RecordOption::WithFreqsAndPositions, 12}}) {
    const auto bytes = serialize(dense, option);
    ASSERT_EQ(bytes[0], 0x80 | entry);  // one-byte VInt skip length
    EXPECT_EQ(bytes[5], 0x40);          // width 0 with the minus-one flag
    auto postings = BlockSegmentPostings::open(OwnedBytes(bytes), 128, option, option);
    ASSERT_TRUE(postings.has_value());
    EXPECT_EQ(postings->skip_reader().last_doc_in_block(), 127u);
    ASSERT_TRUE(postings->advance().has_value());
    if (option == RecordOption::WithFreqsAndPositions) {
      std::uint64_t sum = 0;
      for (const auto& p : dense) sum += p.tf;
      EXPECT_EQ(postings->skip_reader().position_offset(), sum);
    }
  }
  // A tail after a full block ending at 300 starts its differences there.
  std::vector<Posting> v = make(127, 173, 1);
  v.push_back({300, 1});
  v.push_back({301, 2});
  v.push_back({310, 3});
  auto got = decode(serialize(v, RecordOption::WithFreqs), 130, RecordOption::WithFreqs, RecordOption::WithFreqs,
                    FreqMode::Read);
  expect_same(got, v, true);
}

TEST(BlockPostings, BasicEntriesOnAFreqFieldDecodeWithoutFreqs) {
  const auto want = make(200, 3, 2);
  const auto bytes = serialize(want, RecordOption::Basic);
  // The field claims frequencies, but 5-byte entries are too short to hold them.
  expect_same(decode(bytes, 200, RecordOption::WithFreqs, RecordOption::WithFreqs, FreqMode::None), want, false);
}

TEST(BlockPostings, BlockMaxPairKeepsTheBestScoreAndTheLaterDocumentOnTies) {
  std::array<float, 256> table{};
  table.fill(1.0f);
  table[9] = 100.0f;  // long documents score low
  std::vector<std::uint8_t> ids(128, 1);
  ids[10] = 9;
  const FieldNormReader norms{OwnedBytes(ids)};
  std::vector<Posting> v = make(128, 0, 1);
  for (auto& p : v) p.tf = 2;
  v[10].tf = 300;  // large tf, but its norm keeps its score below the others
  v[50].tf = 400;  // best score, capped at 255 in the entry: reads back as the largest u32
  auto bytes = serialize(v, RecordOption::WithFreqs, &norms, &table);
  auto postings = BlockSegmentPostings::open(OwnedBytes(bytes), 128, RecordOption::WithFreqs, RecordOption::WithFreqs);
  ASSERT_TRUE(postings.has_value());
  EXPECT_EQ(postings->skip_reader().block_info().block_wand_term_freq, std::numeric_limits<std::uint32_t>::max());
  EXPECT_EQ(postings->freqs()[50], 400u);

  v[50].tf = 2;  // all scores equal but document 10's: the last document's pair is kept
  v[10].tf = 2;
  ids[127] = 3;
  const FieldNormReader norms2{OwnedBytes(ids)};
  bytes = serialize(v, RecordOption::WithFreqs, &norms2, &table);
  postings = BlockSegmentPostings::open(OwnedBytes(bytes), 128, RecordOption::WithFreqs, RecordOption::WithFreqs);
  ASSERT_TRUE(postings.has_value());
  EXPECT_EQ(postings->skip_reader().block_info().block_wand_fieldnorm_id, 3u);
  EXPECT_EQ(postings->skip_reader().block_info().block_wand_term_freq, 2u);
}

TEST(BlockPostings, DamagedPostingsAreErrors) {
  const auto good = serialize(make(300, 0, 3), RecordOption::WithFreqs);
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::uint32_t doc_freq;
  };
  std::vector<Case> cases;
  cases.push_back({"empty range with skip data expected", {}, 300});
  cases.push_back({"skip length beyond the range", {0x85, 1, 2}, 300});
  cases.push_back({"truncated skip entry", {good.begin(), good.begin() + 4}, 300});
  cases.push_back({"truncated block", {good.begin(), good.begin() + 40}, 300});
  cases.push_back({"truncated tail", {good.begin(), good.end() - 5}, 300});
  cases.push_back({"tail of a short term truncated", {0x05}, 3});
  for (const auto& c : cases) {
    auto postings = BlockSegmentPostings::open(OwnedBytes(c.bytes), c.doc_freq, RecordOption::WithFreqs,
                                               RecordOption::WithFreqs);
    bool failed = !postings.has_value();
    for (int i = 0; !failed && i < 10 && !postings->docs().empty(); ++i) failed = !postings->advance().has_value();
    EXPECT_TRUE(failed) << c.name;
  }
}

// The segment's document count bounds every decoded document: a block holding one at or past it is
// refused, a bit-packed block (first two blocks) as well as the tail; one below it passes.
TEST(BlockPostings, DocumentsAtOrPastTheLimitAreRefused) {
  const auto bytes = serialize(make(300, 0, 3), RecordOption::WithFreqs);  // blocks end at 381, 765; tail at 897
  struct Case {
    std::uint64_t limit;
    std::size_t blocks_read;  // blocks decoded before the error; 3 when there is none
  };
  for (const Case c : {Case{381, 0}, Case{382, 1}, Case{765, 1}, Case{766, 2}, Case{897, 2}, Case{898, 3}}) {
    auto postings =
        BlockSegmentPostings::open(OwnedBytes(bytes), 300, RecordOption::WithFreqs, RecordOption::WithFreqs, c.limit);
    std::size_t read = 0;
    std::string error;
    if (!postings) {
      error = postings.error().message();
    } else {
      for (; read < 5 && !postings->docs().empty(); ++read) {
        EXPECT_LT(postings->docs().back(), c.limit);
        if (auto st = postings->advance(); !st) {
          error = st.error().message();
          ++read;
          break;
        }
      }
    }
    EXPECT_EQ(read, c.blocks_read) << c.limit;
    EXPECT_EQ(error.empty(), c.blocks_read == 3) << c.limit << ": " << error;
  }
}

// Every single damaged byte of a term's postings: decoding ends with documents or an error, never a crash.
TEST(BlockPostings, AnySingleDamagedByteIsSurvived) {
  for (RecordOption option : {RecordOption::Basic, RecordOption::WithFreqsAndPositions}) {
    const auto good = serialize(make(300, 7, 5), option);
    for (std::size_t at = 0; at < good.size(); ++at) {
      auto v = good;
      v[at] ^= 0xA5;
      auto postings = BlockSegmentPostings::open(OwnedBytes(v), 300, option, option);
      for (int i = 0; postings && i < 10 && !postings->docs().empty(); ++i) {
        if (!postings->advance()) break;
      }
    }
  }
}

// A skip entry whose last document lies past its block's (a flipped byte) is refused when the block
// is decoded: a seek between the two never stands on a document below its target.
TEST(BlockPostings, SkipEntryPastItsBlockIsRefused) {
  auto bytes = serialize(make(300, 0, 3), RecordOption::WithFreqs);  // first block ends at 381
  std::span<const std::uint8_t> cursor(bytes);
  ASSERT_TRUE(vint_read_u64(cursor));
  const std::size_t entry = bytes.size() - cursor.size();
  ASSERT_EQ(bytes[entry] | bytes[entry + 1] << 8, 381);
  bytes[entry + 1] ^= 0x10;  // the entry now claims 4477
  auto postings = BlockSegmentPostings::open(OwnedBytes(bytes), 300, RecordOption::WithFreqs, RecordOption::WithFreqs);
  if (!postings) return;  // refused as the first block is loaded
  auto slot = postings->seek(2000);
  ASSERT_FALSE(slot) << "slot " << *slot << " holds " << postings->doc_slots()[*slot];
}

// Every single damaged byte: each seek stands on a document at or after its target or fails, so a
// caller's loop of rising targets ends.
TEST(BlockPostings, SeeksProgressOverAnySingleDamagedByte) {
  for (RecordOption option : {RecordOption::Basic, RecordOption::WithFreqsAndPositions}) {
    const auto good = serialize(make(700, 7, 5), option);
    for (std::size_t at = 0; at < good.size(); ++at) {
      for (std::uint8_t flip : {0x01, 0x80, 0xA5}) {
        auto v = good;
        v[at] ^= flip;
        auto postings = BlockSegmentPostings::open(OwnedBytes(v), 700, option, option, 4000);
        if (!postings) continue;
        for (DocId target = 0; target < 5000; target += 97) {
          auto slot = postings->seek(target);
          if (!slot) break;
          ASSERT_GE(postings->doc_slots()[*slot], target) << "byte " << at;
        }
      }
    }
  }
}

}  // namespace
}  // namespace quarrix
