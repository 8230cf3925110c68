#pragma once
// Taking and checking the mark of a session file (see config/file_mark.hpp): whether the file that a
// path names now is still the one whose offset was stored, with the same bytes before that offset.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error/error.hpp"
#include "platform/fs/line_reader.hpp"
#include "tidewright/src/config/file_mark.hpp"

namespace tw {

// At most this many bytes are fingerprinted at the start of a file and before its offset.
inline constexpr std::uint64_t kFingerprintBytes = 1024;

// The bytes' FNV-1a hash as 16 hexadecimal digits: enough to tell a rewritten file from the one read.
std::string fingerprint(std::string_view bytes);

// The mark of the file open in `reader`, read up to `offset`.
plat::Result<FileMark> mark_file(const plat::LineReader& reader, std::uint64_t offset);

// Why the file open in `reader`, `size` bytes long, must not be read on from `offset` although its
// stored `mark` (none: only the size is checked) says so: "was replaced by another file" or "was
// rewritten". Nothing when it may.
plat::Result<std::optional<std::string_view>> restart_reason(const plat::LineReader& reader, std::uint64_t size,
                                                             std::uint64_t offset, const FileMark* mark);

}  // namespace tw
