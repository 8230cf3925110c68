#pragma once
// The 64-bit FNV-1a hash: a cheap, stable fingerprint of bytes (names, file contents), not a defence
// against anyone who chooses the bytes.

#include <cstdint>
#include <string_view>

namespace plat {

inline std::uint64_t fnv1a64(std::string_view bytes) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (const char c : bytes) {
    hash ^= static_cast<std::uint8_t>(c);
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

}  // namespace plat
