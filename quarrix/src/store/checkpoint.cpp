/*
 * Stores the start of the first checkpoint and then only lengths; reading sums them back into
 * absolute ranges. This works only for lists where each checkpoint follows the one before, as a
 * gap would be lost.
 */
#include "quarrix/src/store/checkpoint.hpp"

#include <limits>

#include "quarrix/common/vint.hpp"

namespace quarrix {

void write_checkpoint_block(const std::vector<Checkpoint>& checkpoints, std::vector<std::uint8_t>& out) {
  if (checkpoints.empty()) return;
  // Documents 0 to 3 in bytes 0 to 50, then 3 to 5 in 50 to 80, give the numbers 2, 0, 0, 3, 50,
  // 2, 30.
  vint_write_u64(checkpoints.size(), out);
  vint_write_u64(checkpoints.front().doc_start, out);
  vint_write_u64(checkpoints.front().byte_start, out);
  for (const Checkpoint& c : checkpoints) {
    vint_write_u64(c.doc_end - c.doc_start, out);
    vint_write_u64(c.byte_end - c.byte_start, out);
  }
}

std::optional<std::vector<Checkpoint>> read_checkpoint_block(std::span<const std::uint8_t>& cursor) {
  auto count = vint_read_u64(cursor);
  // Every checkpoint takes at least two bytes.
  if (!count || *count == 0 || *count > cursor.size() / 2) return std::nullopt;
  auto doc = vint_read_u64(cursor);
  auto byte = vint_read_u64(cursor);
  if (!doc || !byte) return std::nullopt;
  constexpr std::uint64_t kMaxDoc = std::numeric_limits<std::uint32_t>::max();
  std::uint64_t d = *doc;
  std::uint64_t b = *byte;
  if (d > kMaxDoc) return std::nullopt;
  std::vector<Checkpoint> out;
  out.reserve(*count);
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto num_docs = vint_read_u64(cursor);
    auto num_bytes = vint_read_u64(cursor);
    // One unreadable checkpoint discards the whole block, those already read included.
    if (!num_docs || !num_bytes) return std::nullopt;
    // Comparing with the room left, instead of adding first, keeps the sums from wrapping and
    // makes the casts below lossless.
    if (*num_docs > kMaxDoc - d || *num_bytes > std::numeric_limits<std::uint64_t>::max() - b) return std::nullopt;
    Checkpoint c{static_cast<std::uint32_t>(d), static_cast<std::uint32_t>(d + *num_docs), b, b + *num_bytes};
    out.push_back(c);
    d = c.doc_end;
    b = c.byte_end;
  }
  return out;
}

}  // namespace quarrix
