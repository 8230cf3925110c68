#pragma once
// Which documents of a segment are alive: a bit count and little-endian 64-bit words, bit d set when
// document d is alive. The alive count is the population count of the words, taken once.
#include <cstdint>
#include <optional>
#include <vector>

#include "quarrix/common/doc_id.hpp"
#include "quarrix/ownedbytes/owned_bytes.hpp"
#include "quarrix/src/error/io_error.hpp"

namespace quarrix {

class AliveSet {
 public:
  // The body of a deletes file: u32 LE bit count, then whole 8-byte words. Anything else is invalid data.
  static IoResult<AliveSet> open(OwnedBytes body);
  // From a bit count and words (for sets made in memory).
  static AliveSet from_words(std::uint32_t bit_count, const std::vector<std::uint64_t>& words);
  // The AND of two sets; they must have the same bit count and word length (invalid data otherwise).
  static IoResult<AliveSet> intersect(const AliveSet& a, const AliveSet& b);

  std::uint32_t bit_count() const { return bit_count_; }
  std::size_t num_words() const { return words_.len() / 8; }
  std::uint64_t word(std::size_t w) const;
  // Alive documents among the first `bit_count` bits.
  std::uint32_t alive_count() const { return alive_count_; }
  // Documents at or past the bit count, or beyond the stored words, are not alive.
  bool is_alive(DocId doc) const;

  // The alive documents in increasing order, below the bit count.
  class Iter {
   public:
    explicit Iter(const AliveSet* set) : set_(set) { load(0); }
    std::optional<DocId> next();
    // The most ids still to come.
    std::size_t size_hint() const;
    // Skips `n` ids.
    void skip(std::size_t n) {
      for (std::size_t i = 0; i < n && next(); ++i) {
      }
    }
    std::optional<DocId> nth(std::size_t n) {
      skip(n);
      return next();
    }

   private:
    void load(std::size_t w);
    const AliveSet* set_;
    std::size_t word_index_ = 0;
    std::uint64_t current_ = 0;
  };
  Iter iter_alive() const { return Iter(this); }

 private:
  AliveSet(std::uint32_t bit_count, OwnedBytes words);
  std::uint32_t bit_count_ = 0;
  OwnedBytes words_;
  std::uint32_t alive_count_ = 0;
};

}  // namespace quarrix
