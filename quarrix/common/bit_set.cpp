/*
 * Keeps sets of document numbers as 64-bit words, where value v is bit v & 63 of word v >> 6.
 * BitSet is built in memory by inserting; ReadOnlyBitSet works on serialized bytes that open() has
 * checked for size. Iter walks those bytes word by word in ascending order, and
 * intersect_alive_bit_sets combines two such sets.
 */
#include "quarrix/common/bit_set.hpp"

#include <bit>
#include <stdexcept>
#include <string>

namespace quarrix {
namespace {

// Starts from p[7], the highest byte, so the result is the same on any host byte order.
std::uint64_t load_le64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

BitSet BitSet::with_max_value(std::uint32_t max_value) {
  BitSet set;
  set.max_value_ = max_value;
  // Rounds up to whole words: 64 needs one, 65 needs two and 0 needs none. Widening first keeps
  // the + 63 from overflowing 32 bits.
  set.words_.assign((static_cast<std::size_t>(max_value) + 63) / 64, 0);
  return set;
}

void BitSet::insert(std::uint32_t v) {
  const std::size_t w = v >> 6;
  if (w >= words_.size()) throw std::out_of_range("index out of bounds: the len is " + std::to_string(words_.size()) +
                                                  " but the index is " + std::to_string(w));
  const std::uint64_t mask = std::uint64_t{1} << (v & 63);
  // Counting only when the bit was clear keeps len_ right when a value is inserted twice.
  if ((words_[w] & mask) == 0) ++len_;
  words_[w] |= mask;
}

// A value past the last word is simply absent here, whereas insert throws for it.
bool BitSet::contains(std::uint32_t v) const {
  const std::size_t w = v >> 6;
  return w < words_.size() && (words_[w] & (std::uint64_t{1} << (v & 63))) != 0;
}

ReadOnlyBitSet::ReadOnlyBitSet(OwnedBytes words, std::uint32_t max_value)
    : words_(std::move(words)), max_value_(max_value) {
  for (std::size_t i = 0; i < num_words(); ++i) len_ += static_cast<std::uint64_t>(std::popcount(word(i)));
}

std::uint64_t ReadOnlyBitSet::word(std::size_t index) const { return load_le64(words_.data() + index * 8); }

// Expects a little-endian u32 max_value followed by the words. Bad sizes come back as data
// corruption errors, so word() can then read without bounds checks.
Result<ReadOnlyBitSet> ReadOnlyBitSet::open(OwnedBytes bytes) {
  if (bytes.len() < 4) {
    return fail(QuarrixError::data_corruption("alive bit set of " + std::to_string(bytes.len()) +
                                              " bytes is shorter than its 4-byte header"));
  }
  auto [header, words] = bytes.split_at(4);
  const std::uint32_t max_value = static_cast<std::uint32_t>(header[0]) | static_cast<std::uint32_t>(header[1]) << 8 |
                                  static_cast<std::uint32_t>(header[2]) << 16 |
                                  static_cast<std::uint32_t>(header[3]) << 24;
  if (words.len() % 8 != 0) {
    return fail(QuarrixError::data_corruption("alive bit set words take " + std::to_string(words.len()) +
                                              " bytes, not a multiple of 8"));
  }
  // For 65 documents this is 2 words, 16 bytes. More words than needed are accepted.
  const std::size_t needed = (static_cast<std::size_t>(max_value) + 63) / 64 * 8;
  if (words.len() < needed) {
    return fail(QuarrixError::data_corruption("alive bit set for " + std::to_string(max_value) + " documents holds " +
                                              std::to_string(words.len()) + " bytes of words, needs " +
                                              std::to_string(needed)));
  }
  return ReadOnlyBitSet(std::move(words), max_value);
}

bool ReadOnlyBitSet::contains(std::uint32_t d) const {
  // Little-endian words allow direct byte addressing: 70 is byte 8, bit 6, the same bit as word 1,
  // bit 6.
  const std::size_t byte = d >> 3;
  if (byte >= words_.len()) throw std::out_of_range("index out of bounds: the len is " +
                                                    std::to_string(words_.len()) + " but the index is " +
                                                    std::to_string(byte));
  return (words_[byte] >> (d & 7)) & 1;
}

std::optional<std::uint32_t> ReadOnlyBitSet::Iter::next() {
  while (!done_) {
    if (!loaded_) {
      if (word_index_ >= set_->num_words()) break;
      word_ = set_->word(word_index_);
      loaded_ = true;
    }
    if (word_ == 0) {
      ++word_index_;
      loaded_ = false;
      continue;
    }
    const auto bit = static_cast<std::uint64_t>(std::countr_zero(word_));
    // Clears the lowest set bit, the one just found: 0b1100 yields 2 and leaves 0b1000 for the
    // next call.
    word_ &= word_ - 1;
    const std::uint64_t value = word_index_ * 64 + bit;
    // Bits at or above max_value may be set in the last word or in extra words. Values ascend, so
    // the first such bit ends the walk.
    if (value >= set_->max_value_) break;
    return static_cast<std::uint32_t>(value);
  }
  done_ = true;
  return std::nullopt;
}

Result<std::optional<ReadOnlyBitSet>> intersect_alive_bit_sets(const std::optional<ReadOnlyBitSet>& a,
                                                               const std::optional<ReadOnlyBitSet>& b) {
  // An absent set places no restriction, so the other one is the answer; two absent sets give an
  // absent result.
  if (!a) return b;
  if (!b) return a;
  if (a->max_value_ != b->max_value_ || a->words_.len() != b->words_.len()) {
    return fail(QuarrixError::data_corruption("alive bit sets to intersect differ in size (max_value " +
                                              std::to_string(a->max_value_) + " and " +
                                              std::to_string(b->max_value_) + ")"));
  }
  std::vector<std::uint8_t> out(a->words_.len());
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = a->words_[i] & b->words_[i];
  return std::optional<ReadOnlyBitSet>(ReadOnlyBitSet(OwnedBytes(std::move(out)), a->max_value_));
}

}  // namespace quarrix
