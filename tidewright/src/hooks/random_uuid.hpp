#pragma once
// Random identifiers for records that arrive without one.

#include <string>

namespace tw {

// A version-4 UUID (RFC 4122 variant) from the operating system's random source, written as 36
// lower-case characters in the 8-4-4-4-12 form.
std::string new_uuid_v4();

}  // namespace tw
