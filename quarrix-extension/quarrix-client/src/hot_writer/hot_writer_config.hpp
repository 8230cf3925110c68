#pragma once
// The limits a hot writer runs under, and their check before anything is created.

#include <cstdint>
#include <string>
#include <vector>

#include "quarrix/src/error/quarrix_error.hpp"

namespace quarrix::client {

struct HotWriterConfig {
  // Names of string columns that become tokenized text fields (compared byte for byte).
  std::vector<std::string> text_fields;
  // Memory budget of the open segment; the write path commits when the segment reaches it.
  std::uint64_t arena_bytes = 50'000'000;
  // Pending documents that make a commit due; 0 turns this trigger off.
  std::uint64_t commit_threshold_docs = 100'000;
  // Seconds since the last commit after which pending documents make a commit due; 0 turns it off.
  std::uint64_t commit_threshold_secs = 10;
};

inline constexpr std::uint64_t kMinArenaBytes = 15'000'000;
inline constexpr std::uint64_t kMaxArenaBytes = 8'000'000'000;
inline constexpr std::uint64_t kMaxCommitThresholdDocs = 10'000'000'000;
inline constexpr std::uint64_t kMaxCommitThresholdSecs = 604'800;

// The bounds are inclusive and checked in field order; the first one broken is reported
// (InvalidArgument). `text_fields` is not checked.
Status validate_hot_writer_config(const HotWriterConfig& config);

}  // namespace quarrix::client
