#pragma once
// How a clause takes part in a boolean query or a query tree.

#include <cstdint>

namespace quarrix {

enum class ClauseOccurrence : std::uint8_t { Should = 0, Must = 1, MustNot = 2 };

inline const char* occurrence_name(ClauseOccurrence occurrence) {
  switch (occurrence) {
    case ClauseOccurrence::Should:
      return "Should";
    case ClauseOccurrence::Must:
      return "Must";
    case ClauseOccurrence::MustNot:
      return "MustNot";
  }
  return "?";
}

}  // namespace quarrix
