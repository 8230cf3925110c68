#pragma once
// Where the local file cache of remote bundles lives: one private directory per user, and below it
// one directory per bundle location named by the location's 64-bit FNV-1a hash.

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "quarrix/src/error/io_error.hpp"

namespace quarrix::client {

// The 64-bit FNV-1a hash of `bytes`.
std::uint64_t fnv1a64(std::string_view bytes);

// The base directory: QUARRIX_CACHE_DIR when set to valid UTF-8 (unchanged, empty included), else the
// system temporary directory joined with "quarrix-cache-<uid>". Evaluated anew at every call.
std::filesystem::path quarrix_cache_dir();

// The base directory joined with the 16 lower-case hexadecimal digits of fnv1a64(location).
std::filesystem::path source_cache_dir(std::string_view location);

// Creates `dir` with its missing parents (new directories 0700) and checks that it is a private
// directory of this user: not a symbolic link, owned by the effective user, not group- or
// world-writable. Failures are I/O errors whose text names the directory.
IoStatus ensure_private_dir(const std::filesystem::path& dir);

}  // namespace quarrix::client
