#pragma once
// What a session file was when its offset was stored: which file the path named (device and inode)
// and fingerprints of its first bytes and of the bytes just before the offset. Kept in state.json
// beside the offset, so that a file replaced or rewritten while no agent ran is not read on from an
// offset that belongs to another content.

#include <cstdint>
#include <string>

namespace tw {

// At most this many bytes are fingerprinted at the start of a file and before its offset.
inline constexpr std::uint64_t kFingerprintBytes = 1024;

struct FileMark {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t head_length = 0;  // bytes fingerprinted from the start of the file
  std::string head;               // their fingerprint: 16 hexadecimal digits
  std::uint64_t tail_length = 0;  // bytes fingerprinted just before the offset
  std::string tail;

  bool operator==(const FileMark&) const = default;
};

}  // namespace tw
