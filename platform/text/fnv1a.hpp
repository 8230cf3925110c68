#pragma once
// The 64-bit FNV-1a hash: a cheap, stable fingerprint of bytes (names, file contents), not a defence
// against anyone who chooses the bytes.

#include <cstdint>
#include <string_view>

namespace plat {

inline constexpr std::uint64_t kFnv1a64Start = 0xcbf29ce484222325ULL;

// The hash of bytes that go on from bytes whose hash is `hash`: fnv1a64(b, fnv1a64(a)) is fnv1a64(a + b).
inline std::uint64_t fnv1a64(std::string_view bytes, std::uint64_t hash) {
  for (const char c : bytes) {
    hash ^= static_cast<std::uint8_t>(c);
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

inline std::uint64_t fnv1a64(std::string_view bytes) { return fnv1a64(bytes, kFnv1a64Start); }

}  // namespace plat
