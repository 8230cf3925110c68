#pragma once
// Division by a fixed divisor of numbers known to be its multiples (the column values less their
// minimum, divided by their common divisor): a shift for the power-of-two part and a multiplication
// by the inverse of the odd part modulo 2^64, no hardware division per value.

#include <cstdint>
#include <stdexcept>

namespace quarrix::columnar {

class ExactDivisor {
 public:
  explicit ExactDivisor(std::uint64_t divisor) {
    if (divisor == 0) throw std::logic_error("division by zero");
    shift_ = static_cast<unsigned>(__builtin_ctzll(divisor));
    odd_ = divisor >> shift_;
    // Newton's iteration doubles the correct low bits each step: 3 -> 6 -> 12 -> 24 -> 48 -> 96.
    std::uint64_t inv = odd_;
    for (int i = 0; i < 5; ++i) inv *= 2 - odd_ * inv;
    inverse_ = inv;
    limit_ = UINT64_MAX / odd_;
  }

  // n / divisor for a multiple n of the divisor.
  std::uint64_t divide_exact(std::uint64_t n) const { return (n >> shift_) * inverse_; }
  // Whether n is a multiple of the divisor.
  bool divides(std::uint64_t n) const {
    if (shift_ != 0 && (n & ((std::uint64_t{1} << shift_) - 1)) != 0) return false;
    return (n >> shift_) * inverse_ <= limit_;
  }

 private:
  unsigned shift_;
  std::uint64_t odd_;
  std::uint64_t inverse_;
  std::uint64_t limit_;
};

}  // namespace quarrix::columnar
