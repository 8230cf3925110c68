/*
 * Converts segment ids between 16 bytes and their text forms. Parsing picks the form by length
 * alone, strips braces or the URN prefix, and brings hyphenated text down to 32 plain digits for
 * one shared reader. Errors quote the offending character and its place in the whole input, which
 * is why the helpers carry the full text and an offset along with the part they read.
 */
#include "quarrix/src/index/segment_id.hpp"

#include <vector>

namespace quarrix {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// Returns -1 for anything but a hexadecimal digit; both cases are accepted, though ids are printed
// in lower case.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The character starting at byte `at` of `text`, whole even when it is several bytes long.
std::string_view char_at(std::string_view text, std::size_t at) {
  // Bytes of the form 10xxxxxx continue a UTF-8 character, so the message never quotes half of
  // one.
  std::size_t end = at + 1;
  while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
  return text.substr(at, end - at);
}

std::string invalid_character(std::string_view whole, std::size_t at) {
  // Positions count characters from 1.
  std::size_t index = 1;
  // Only bytes that start a character are counted: after a single two-byte character, a fault at
  // byte 2 is reported at position 2.
  for (std::size_t i = 0; i < at; ++i) {
    if ((static_cast<unsigned char>(whole[i]) & 0xC0) != 0x80) ++index;
  }
  return "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found `" +
         std::string(char_at(whole, at)) + "` at " + std::to_string(index);
}

// Reads 32 hexadecimal digits at `offset` of `whole`, skipping nothing.
tl::expected<SegmentId, std::string> read_digits(std::string_view whole, std::size_t offset, std::string_view digits) {
  // `digits` is indexed without a bounds check and must hold at least 32 characters; parse()
  // ensures this by length, read_hyphenated() by its group lengths.
  SegmentId::Bytes bytes{};
  for (std::size_t i = 0; i < 32; ++i) {
    const int v = hex_value(digits[i]);
    if (v < 0) return tl::unexpected(invalid_character(whole, offset + i));
    // Two digits fill one byte, the high half first: "a5" sets 0xa0, then adds 5 to give 0xa5.
    bytes[i / 2] = static_cast<std::uint8_t>(bytes[i / 2] | (v << (i % 2 == 0 ? 4 : 0)));
  }
  return SegmentId(bytes);
}

tl::expected<SegmentId, std::string> read_hyphenated(std::string_view whole, std::size_t offset, std::string_view text) {
  static constexpr std::size_t kGroupLengths[] = {8, 4, 4, 4, 12};
  std::vector<std::string_view> groups;
  std::size_t start = 0;
  // Runs one step past the end so that the last group, which no hyphen follows, is pushed as well.
  // Adjacent hyphens yield an empty group.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '-') {
      groups.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  if (groups.size() != 5) {
    return tl::unexpected("invalid group count: expected 5, found " + std::to_string(groups.size()));
  }
  std::string digits;
  std::size_t at = offset;
  for (std::size_t g = 0; g < 5; ++g) {
    for (std::size_t i = 0; i < groups[g].size(); ++i) {
      // Characters are checked before the group's length, so a stray letter is reported as such
      // even in a group of the wrong size.
      if (hex_value(groups[g][i]) < 0) return tl::unexpected(invalid_character(whole, at + i));
    }
    if (groups[g].size() != kGroupLengths[g]) {
      return tl::unexpected("invalid group length in group " + std::to_string(g) + ": expected " +
                            std::to_string(kGroupLengths[g]) + ", found " + std::to_string(groups[g].size()));
    }
    digits += groups[g];
    // Steps over the group and its hyphen, keeping `at` a position in `whole`.
    at += groups[g].size() + 1;
  }
  // All digits were checked above and the lengths add up to 32, so this call cannot fail.
  return read_digits(digits, 0, digits);
}

}  // namespace

std::string SegmentId::uuid_string() const {
  std::string out;
  out.reserve(32);
  for (std::uint8_t b : bytes_) {
    out += kHexDigits[b >> 4];
    out += kHexDigits[b & 0xF];
  }
  return out;
}

std::string SegmentId::short_uuid_string() const { return uuid_string().substr(0, 8); }

std::string SegmentId::hyphenated() const {
  const std::string digits = uuid_string();
  return digits.substr(0, 8) + "-" + digits.substr(8, 4) + "-" + digits.substr(12, 4) + "-" + digits.substr(16, 4) +
         "-" + digits.substr(20, 12);
}

tl::expected<SegmentId, std::string> SegmentId::parse(std::string_view text) {
  constexpr std::string_view kUrnPrefix = "urn:uuid:";
  // Sizes are in bytes: 32 plain digits, 36 with four hyphens, 38 with braces around those, 45
  // with the 9-byte prefix before them.
  switch (text.size()) {
    case 32: return read_digits(text, 0, text);
    case 36: return read_hyphenated(text, 0, text);
    case 38:
      if (text.front() != '{') return tl::unexpected(invalid_character(text, 0));
      if (text.back() != '}') return tl::unexpected(invalid_character(text, 37));
      return read_hyphenated(text, 1, text.substr(1, 36));
    case 45:
      if (!text.starts_with(kUrnPrefix)) {
        // Finds the first byte that departs from the prefix, which is case-sensitive; "URN:uuid:"
        // is refused at position 1.
        std::size_t at = 0;
        while (at < kUrnPrefix.size() && text[at] == kUrnPrefix[at]) ++at;
        return tl::unexpected(invalid_character(text, at));
      }
      return read_hyphenated(text, kUrnPrefix.size(), text.substr(kUrnPrefix.size()));
    default:
      return tl::unexpected("invalid length: expected length 32 for simple format or 36 for hyphenated format, found " +
                            std::to_string(text.size()));
  }
}

}  // namespace quarrix
