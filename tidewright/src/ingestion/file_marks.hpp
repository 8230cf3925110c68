#pragma once
// Taking and checking the mark of a session file (see config/file_mark.hpp): whether the file that a
// path names now is still the one whose offset was stored, with the same bytes before that offset.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/error/error.hpp"
#include "platform/fs/line_reader.hpp"
#include "tidewright/src/config/file_mark.hpp"

namespace tw {

// The bytes' FNV-1a hash as 16 hexadecimal digits: enough to tell a rewritten file from the one read.
std::string fingerprint(std::string_view bytes);
// The fingerprint of bytes whose FNV-1a hash is `hash`.
std::string fingerprint_of_hash(std::uint64_t hash);

// The mark of the file open in `reader`, read up to `offset`.
plat::Result<FileMark> mark_file(const plat::LineReader& reader, std::uint64_t offset);

// Why the file open in `reader`, `size` bytes long, must not be read on from `offset` although its
// stored `mark` (none: only the size is checked) says so: "was rewritten" when it is shorter than
// `offset` or its first bytes or the bytes before `offset` are not the ones fingerprinted. The
// fingerprints decide: a file with other device and inode numbers (moved to another file system, a
// file system mounted again, a copy restored) whose bytes match is the file that was read. Nothing
// when it may.
plat::Result<std::optional<std::string_view>> restart_reason(const plat::LineReader& reader, std::uint64_t size,
                                                             std::uint64_t offset, const FileMark* mark);

// The device and inode of the file open in `reader`, when they are not those of `mark`: the marks
// kept for the file must say so from now on. Nothing when they are, or without a mark.
plat::Result<std::optional<std::pair<std::uint64_t, std::uint64_t>>> changed_identity(const plat::LineReader& reader,
                                                                                      const FileMark* mark);

}  // namespace tw
