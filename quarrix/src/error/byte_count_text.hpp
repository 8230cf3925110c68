#pragma once
// The text of a byte count inside error messages: "999 B", "1.00 KB", "500.00 MB", ...

#include <cstdint>
#include <string>

namespace quarrix {

std::string format_byte_count(std::uint64_t bytes);

}  // namespace quarrix
