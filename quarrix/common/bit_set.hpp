#pragma once
// Document sets as bits: the mutable BitSet, and ReadOnlyBitSet, the serialized set of a segment's
// alive documents (u32 little-endian max_value, then 64-bit little-endian words).

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "quarrix/ownedbytes/owned_bytes.hpp"
#include "quarrix/src/error/quarrix_error.hpp"

namespace quarrix {

class BitSet {
 public:
  // A zeroed set for the values 0 to max_value - 1: ceil(max_value / 64) words.
  static BitSet with_max_value(std::uint32_t max_value);

  // Sets bit v. A value beyond the words is a programming error (std::out_of_range).
  void insert(std::uint32_t v);
  bool contains(std::uint32_t v) const;
  // The number of set bits.
  std::uint64_t len() const { return len_; }
  std::uint32_t max_value() const { return max_value_; }
  std::span<const std::uint64_t> words() const { return words_; }

 private:
  std::vector<std::uint64_t> words_;
  std::uint64_t len_ = 0;
  std::uint32_t max_value_ = 0;
};

class ReadOnlyBitSet {
 public:
  // Reads the serialized form. Fewer than 4 bytes, a word part that is not a multiple of 8 bytes, or
  // fewer words than max_value needs are refused as DataCorruption.
  static Result<ReadOnlyBitSet> open(OwnedBytes bytes);

  // Bit d & 7 of byte d >> 3. A byte index past the end is a programming error (std::out_of_range);
  // every d below max_value is inside.
  bool contains(std::uint32_t d) const;
  // The number of set bits.
  std::uint64_t len() const { return len_; }
  std::uint32_t max_value() const { return max_value_; }
  const OwnedBytes& word_bytes() const { return words_; }

  // The set values in ascending order, never one at or above max_value.
  class Iter {
   public:
    std::optional<std::uint32_t> next();

   private:
    friend class ReadOnlyBitSet;
    explicit Iter(const ReadOnlyBitSet& set) : set_(&set) {}
    const ReadOnlyBitSet* set_;
    std::size_t word_index_ = 0;
    std::uint64_t word_ = 0;
    bool loaded_ = false;
    bool done_ = false;
  };
  Iter iter() const { return Iter(*this); }

 private:
  friend Result<std::optional<ReadOnlyBitSet>> intersect_alive_bit_sets(const std::optional<ReadOnlyBitSet>&,
                                                                        const std::optional<ReadOnlyBitSet>&);
  ReadOnlyBitSet(OwnedBytes words, std::uint32_t max_value);
  std::uint64_t word(std::size_t index) const;
  std::size_t num_words() const { return words_.len() / 8; }

  OwnedBytes words_;
  std::uint32_t max_value_ = 0;
  std::uint64_t len_ = 0;
};

// Both present: the word-by-word AND (two sets of different max_value or length are refused as
// DataCorruption); one present: that one unchanged; none: none.
Result<std::optional<ReadOnlyBitSet>> intersect_alive_bit_sets(const std::optional<ReadOnlyBitSet>& a,
                                                               const std::optional<ReadOnlyBitSet>& b);

}  // namespace quarrix
