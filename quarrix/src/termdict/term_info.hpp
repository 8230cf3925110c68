#pragma once
// What the term dictionary stores for one term: its document frequency and where its postings and
// positions lie inside the field's postings and positions files.

#include <cstdint>

namespace quarrix {

struct TermByteRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint64_t len() const { return end - start; }
  bool operator==(const TermByteRange&) const = default;
};

struct TermInfo {
  std::uint32_t doc_freq = 0;
  TermByteRange postings_range;
  TermByteRange positions_range;
  bool operator==(const TermInfo&) const = default;
};

}  // namespace quarrix
