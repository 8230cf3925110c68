/*
 * Extends a hash by multiplying by the base and adding the byte, with the running value kept below
 * the modulus.
 */
#include "quarrix/src/schema/prefix_hash.hpp"

#include <random>

namespace quarrix {
namespace {

constexpr std::uint64_t kModulus = (std::uint64_t{1} << 61) - 1;

// 2^61 is 1 modulo 2^61 - 1, so the high bits are added to the low 61. With both factors below the
// modulus, one subtraction is enough.
std::uint64_t mul_mod(std::uint64_t a, std::uint64_t b) {
  const unsigned __int128 product = static_cast<unsigned __int128>(a) * b;
  const std::uint64_t folded =
      static_cast<std::uint64_t>(product & kModulus) + static_cast<std::uint64_t>(product >> 61);
  return folded >= kModulus ? folded - kModulus : folded;
}

// One base serves the whole process, so hashes from different PrefixHash objects can be compared,
// but not values from another run.
std::uint64_t process_base() {
  static const std::uint64_t base = [] {
    std::random_device device;
    const std::uint64_t drawn = (std::uint64_t{device()} << 32) ^ device();
    return 256 + drawn % (kModulus - 512);
  }();
  return base;
}

}  // namespace

PrefixHash::PrefixHash() : base_(process_base()) {}

void PrefixHash::push(unsigned char byte) {
  // Bytes count from 1, so that a leading zero byte changes the hash.
  const std::uint64_t next = mul_mod(value_, base_) + byte + 1;
  value_ = next >= kModulus ? next - kModulus : next;
}

std::uint64_t PrefixHash::of(std::string_view text) {
  PrefixHash hash;
  for (const char c : text) hash.push(static_cast<unsigned char>(c));
  return hash.value();
}

}  // namespace quarrix
