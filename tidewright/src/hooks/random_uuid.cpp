/*
 * Fills sixteen bytes from OpenSSL's generator, or from std::random_device when that call fails,
 * then overwrites the version and variant bits and writes the bytes as hex.
 */
#include "tidewright/src/hooks/random_uuid.hpp"

#include <openssl/rand.h>

#include <array>
#include <cstdint>
#include <random>

namespace tw {

std::string new_uuid_v4() {
  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    // The generator could not be seeded; the kernel's source is the next best.
    std::random_device device;
    for (auto& b : bytes) b = static_cast<unsigned char>(device());
  }
  // Only the high nibble is replaced, so 0xAB becomes 0x4B; below, 0xFF becomes 0xBF.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);

  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0x0F];
  }
  return out;
}

}  // namespace tw
