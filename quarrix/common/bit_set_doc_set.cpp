/*
 * Hands out the set bits of an owned bit set in ascending order, one 64-bit word at a time. The
 * cursor word holds the bits of the current word not yet taken, and each move either takes its
 * lowest bit or scans on to the next non-zero word. Seeking forward loads the target's word
 * directly, while counting and buffer filling are loops over advance and so use the cursor up.
 */
#include "quarrix/common/bit_set_doc_set.hpp"

#include <bit>

namespace quarrix {

BitSetDocSet::BitSetDocSet(BitSet bits) : bits_(std::move(bits)) {
  const auto words = bits_.words();
  if (words.empty()) return;
  cursor_word_ = words[0];
  doc_ = cursor_word_ != 0 ? take_lowest() : take_from_next_words();
}

// Needs a non-zero cursor word. With word index 1 and bits 0b1000 it returns 1 * 64 + 3 = 67 and
// leaves the word empty.
DocId BitSetDocSet::take_lowest() {
  const auto bit = static_cast<std::uint32_t>(std::countr_zero(cursor_word_));
  cursor_word_ &= cursor_word_ - 1;
  return cursor_word_index_ * 64 + bit;
}

DocId BitSetDocSet::take_from_next_words() {
  const auto words = bits_.words();
  for (std::size_t i = static_cast<std::size_t>(cursor_word_index_) + 1; i < words.size(); ++i) {
    if (words[i] != 0) {
      cursor_word_index_ = static_cast<std::uint32_t>(i);
      cursor_word_ = words[i];
      return take_lowest();
    }
  }
  cursor_word_ = 0;
  // An index past the last word sends later seeks down the stepping branch, where the cursor stays
  // terminated.
  cursor_word_index_ = static_cast<std::uint32_t>(words.size());
  return TERMINATED_DOC;
}

DocId BitSetDocSet::advance() {
  if (doc_ == TERMINATED_DOC) return doc_;
  doc_ = cursor_word_ != 0 ? take_lowest() : take_from_next_words();
  return doc_;
}

DocId BitSetDocSet::seek(DocId target) {
  if (target >= bits_.max_value()) {
    doc_ = TERMINATED_DOC;
    cursor_word_ = 0;
    cursor_word_index_ = static_cast<std::uint32_t>(bits_.words().size());
    return doc_;
  }
  const std::uint32_t target_word = target >> 6;
  // Reloading this word would bring back bits already taken, so the cursor steps through what is
  // left instead.
  if (target_word <= cursor_word_index_) {
    while (doc_ < target) advance();
    return doc_;
  }
  cursor_word_index_ = target_word;
  // Clears the bits below the target: for 65 the shift is 1, which drops document 64.
  cursor_word_ = bits_.words()[target_word] & (~std::uint64_t{0} << (target & 63));
  doc_ = cursor_word_ != 0 ? take_lowest() : take_from_next_words();
  return doc_;
}

bool BitSetDocSet::seek_exact(DocId target) {
  if (target >= TERMINATED_DOC) return false;
  // A miss still moves the cursor, to the first document after the target.
  if (doc_ < target) seek(target);
  return doc_ == target;
}

std::size_t BitSetDocSet::fill_buffer(std::span<DocId> buffer) {
  std::size_t n = 0;
  while (n < buffer.size() && doc_ != TERMINATED_DOC) {
    buffer[n++] = doc_;
    advance();
  }
  return n;
}

std::uint32_t BitSetDocSet::count(const ReadOnlyBitSet& alive) {
  std::uint32_t n = 0;
  for (; doc_ != TERMINATED_DOC; advance()) {
    // The range test comes first because contains throws beyond its bytes; documents outside
    // `alive` are not counted.
    if (doc_ < alive.max_value() && alive.contains(doc_)) ++n;
  }
  return n;
}

std::uint32_t BitSetDocSet::count_including_deleted() {
  std::uint32_t n = 0;
  for (; doc_ != TERMINATED_DOC; advance()) ++n;
  return n;
}

}  // namespace quarrix
