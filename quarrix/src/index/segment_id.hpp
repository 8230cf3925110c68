#pragma once
// The identity of a segment: a 16-byte UUID, with its text forms.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace quarrix {

class SegmentId {
 public:
  using Bytes = std::array<std::uint8_t, 16>;

  constexpr SegmentId() = default;
  constexpr explicit SegmentId(const Bytes& bytes) : bytes_(bytes) {}

  const Bytes& bytes() const { return bytes_; }

  // 32 lower-case hexadecimal digits, the bytes in order (the form of component file names).
  std::string uuid_string() const;
  // The first 8 of those digits.
  std::string short_uuid_string() const;
  // The 8-4-4-4-12 hyphenated form written in `meta.json`.
  std::string hyphenated() const;

  // Reads the hyphenated form, the 32-digit form, the hyphenated form in braces or prefixed "urn:uuid:",
  // with digits of either case. The error is the reason the text is not a UUID.
  static tl::expected<SegmentId, std::string> parse(std::string_view text);

  auto operator<=>(const SegmentId&) const = default;

 private:
  Bytes bytes_{};
};

}  // namespace quarrix
