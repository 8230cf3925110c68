#pragma once
// RFC 4648 base32 in its strict form: upper-case alphabet, no padding, no white space, no stray bits.

#include <optional>
#include <string>
#include <string_view>

namespace tw {

// The decoded bytes, or none when `text` is not such an encoding.
std::optional<std::string> decode_base32(std::string_view text);

// The strict encoding of `bytes` (no padding).
std::string encode_base32(std::string_view bytes);

}  // namespace tw
