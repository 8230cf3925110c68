#pragma once
// What the term dictionary stores for one term: its document frequency and where its postings and
// positions lie inside the field's postings and positions files.

#include <cstdint>

namespace quarrix {

struct ByteSpan {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint64_t len() const { return end - start; }
  bool operator==(const ByteSpan&) const = default;
};

struct TermInfo {
  std::uint32_t doc_freq = 0;
  ByteSpan postings_range;
  ByteSpan positions_range;
  bool operator==(const TermInfo&) const = default;
};

}  // namespace quarrix
