#pragma once
// What a field's postings record, and how a postings decoder treats term frequencies.

#include <cstdint>

namespace quarrix {

enum class RecordOption : std::uint8_t { Basic = 0, WithFreqs = 1, WithFreqsAndPositions = 2 };

inline bool has_freqs(RecordOption o) { return o != RecordOption::Basic; }
inline bool has_positions(RecordOption o) { return o == RecordOption::WithFreqsAndPositions; }

// Size of one skip entry written for a field with this option.
inline constexpr std::size_t skip_entry_len(RecordOption o) {
  return o == RecordOption::Basic ? 5 : o == RecordOption::WithFreqs ? 8 : 12;
}

enum class FreqMode : std::uint8_t { None = 0, Skip = 1, Read = 2 };

}  // namespace quarrix
