/*
 * Decodes, builds and queries a bitmap of live documents kept as raw little-endian bytes. Sets
 * read from a file and sets made in memory both end in the private constructor, which receives the
 * words without the leading bit count and computes the alive count. Lookups and iteration then
 * decode one word at a time from the bytes, so nothing is unpacked up front. The bit count and the
 * number of stored words need not agree; a document has to lie inside both to be alive.
 */
#include "quarrix/src/index/alive_set.hpp"

#include <bit>

namespace quarrix {

AliveSet::AliveSet(std::uint32_t bit_count, OwnedBytes words) : bit_count_(bit_count), words_(std::move(words)) {
  // Only bits below the bit count are documents; stray bits past it in the last word do not count.
  std::uint64_t count = 0;
  const std::size_t n = num_words();
  for (std::size_t w = 0; w < n; ++w) {
    const std::uint64_t first = static_cast<std::uint64_t>(w) * 64;
    if (first >= bit_count_) break;
    std::uint64_t bits = word(w);
    const std::uint64_t in_word = bit_count_ - first;
    // With 70 documents, word 1 has in_word = 6 and keeps only its low 6 bits (mask 0x3F). The
    // test is needed because shifting a 64-bit value by 64 is undefined.
    if (in_word < 64) bits &= (std::uint64_t{1} << in_word) - 1;
    count += static_cast<std::uint64_t>(std::popcount(bits));
  }
  alive_count_ = static_cast<std::uint32_t>(count);
}

IoResult<AliveSet> AliveSet::open(OwnedBytes body) {
  if (body.len() < 4) {
    return io_fail(IoError::invalid_data("deletes file of " + std::to_string(body.len()) +
                                         " bytes is shorter than its 4-byte bit count"));
  }
  if ((body.len() - 4) % 8 != 0) {
    return io_fail(IoError::invalid_data("deletes file words of " + std::to_string(body.len() - 4) +
                                         " bytes are not whole 8-byte words"));
  }
  std::uint32_t bit_count = 0;
  // Goes from the highest byte down, so the bytes 01 02 00 00 give 0x0201 = 513 whatever the byte
  // order of the machine.
  for (int i = 3; i >= 0; --i) bit_count = (bit_count << 8) | body[static_cast<std::size_t>(i)];
  return AliveSet(bit_count, body.slice(4, body.len()));
}

AliveSet AliveSet::from_words(std::uint32_t bit_count, const std::vector<std::uint64_t>& words) {
  std::vector<std::uint8_t> bytes;
  bytes.reserve(words.size() * 8);
  for (std::uint64_t w : words) {
    for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<std::uint8_t>(w >> (8 * i)));
  }
  return AliveSet(bit_count, OwnedBytes(std::move(bytes)));
}

IoResult<AliveSet> AliveSet::intersect(const AliveSet& a, const AliveSet& b) {
  // Equal bit counts are not enough: the stored word counts may still differ, and the loop below
  // reads both sets up to the length of `a`.
  if (a.bit_count_ != b.bit_count_ || a.num_words() != b.num_words()) {
    return io_fail(IoError::invalid_data("alive sets of " + std::to_string(a.bit_count_) + " and " +
                                         std::to_string(b.bit_count_) + " documents cannot be combined"));
  }
  std::vector<std::uint64_t> words(a.num_words());
  for (std::size_t w = 0; w < words.size(); ++w) words[w] = a.word(w) & b.word(w);
  return from_words(a.bit_count_, words);
}

// Does not compare `w` with num_words(); callers do that first.
std::uint64_t AliveSet::word(std::size_t w) const {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | words_[w * 8 + static_cast<std::size_t>(i)];
  return v;
}

bool AliveSet::is_alive(DocId doc) const {
  if (doc >= bit_count_ || doc / 64 >= num_words()) return false;
  return ((word(doc / 64) >> (doc % 64)) & 1U) != 0;
}

void AliveSet::Iter::load(std::size_t w) {
  word_index_ = w;
  // Past the last word the current bits are zero, so size_hint() gives 0 there.
  current_ = w < set_->num_words() ? set_->word(w) : 0;
}

std::optional<DocId> AliveSet::Iter::next() {
  while (word_index_ < set_->num_words()) {
    if (current_ != 0) {
      const auto bit = static_cast<std::uint64_t>(std::countr_zero(current_));
      const std::uint64_t doc = static_cast<std::uint64_t>(word_index_) * 64 + bit;
      // Ids come out in increasing order, so the first one past the bit count means only stray
      // bits are left. Moving the index to the end makes later calls return none as well.
      if (doc >= set_->bit_count_) {
        word_index_ = set_->num_words();
        return std::nullopt;
      }
      // Clears the lowest set bit, the one just returned: 0b1100 yields bit 2 and leaves 0b1000.
      current_ &= current_ - 1;
      return static_cast<DocId>(doc);
    }
    load(word_index_ + 1);
  }
  return std::nullopt;
}

// Stray bits past the bit count are not masked here, which is why this is an upper bound and not
// an exact count. Each call walks the remaining words.
std::size_t AliveSet::Iter::size_hint() const {
  std::size_t n = static_cast<std::size_t>(std::popcount(current_));
  for (std::size_t w = word_index_ + 1; w < set_->num_words(); ++w) n += static_cast<std::size_t>(std::popcount(set_->word(w)));
  return n;
}

}  // namespace quarrix
