#pragma once
// A polynomial hash of byte strings modulo 2^61 - 1, extended one byte at a time, so that every prefix
// of a text is hashed in one pass over it. The base is drawn once per process: texts that collide
// cannot be chosen in advance.

#include <cstdint>
#include <string_view>

namespace quarrix {

class PrefixHash {
 public:
  PrefixHash();

  void push(unsigned char byte);
  std::uint64_t value() const { return value_; }

  // The hash of the whole of `text`.
  static std::uint64_t of(std::string_view text);

 private:
  std::uint64_t base_;
  std::uint64_t value_ = 0;
};

}  // namespace quarrix
