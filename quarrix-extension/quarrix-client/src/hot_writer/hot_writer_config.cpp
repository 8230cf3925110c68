/*
 * Compares a hot writer's limits with their fixed bounds and stops at the first one outside, with
 * an error that quotes both the value and the bound. Nothing is clamped or altered, so a
 * configuration that passes is used exactly as given.
 */
#include "quarrix-extension/quarrix-client/src/hot_writer/hot_writer_config.hpp"

#include <fmt/format.h>

namespace quarrix::client {

Status validate_hot_writer_config(const HotWriterConfig& config) {
  if (config.arena_bytes < kMinArenaBytes) {
    return fail(QuarrixError::invalid_argument(
        fmt::format("arena_bytes ({}) must be >= {} (quarrix minimum)", config.arena_bytes, kMinArenaBytes)));
  }
  if (config.arena_bytes > kMaxArenaBytes) {
    return fail(QuarrixError::invalid_argument(
        fmt::format("arena_bytes ({}) must be <= {} (8 GB max)", config.arena_bytes, kMaxArenaBytes)));
  }
  // The two thresholds have no lower bound because 0 is a legal value that turns the trigger off.
  if (config.commit_threshold_docs > kMaxCommitThresholdDocs) {
    return fail(QuarrixError::invalid_argument(fmt::format("commit_threshold_docs ({}) must be <= {}",
                                                           config.commit_threshold_docs, kMaxCommitThresholdDocs)));
  }
  if (config.commit_threshold_secs > kMaxCommitThresholdSecs) {
    return fail(QuarrixError::invalid_argument(fmt::format(
        "commit_threshold_secs ({}) must be <= {} (1 week max)", config.commit_threshold_secs, kMaxCommitThresholdSecs)));
  }
  return {};
}

}  // namespace quarrix::client
