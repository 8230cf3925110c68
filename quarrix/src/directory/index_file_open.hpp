#pragma once
// Opening the files of an index folder as the engine's own: a plain entry reached without following a
// link, and only when it is a regular file. The open is non-blocking, so a pipe or a device placed at
// the name never stalls it; a whole-file read is bounded in size.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "quarrix/src/error/io_error.hpp"

namespace quarrix {

// The most a whole-file read of index metadata (meta.json, .managed.json) takes: 64 MiB.
inline constexpr std::size_t kMaxWholeIndexFileBytes = std::size_t{64} << 20;

// A read-only descriptor of the regular file `name` inside the folder `dir_fd` (AT_FDCWD: `name` is
// a path), opened non-blocking; a link at the name is followed only when `follow_link`. Errors:
// NotFound; InvalidInput for a link not followed or an entry that is not a regular file; the system's
// error otherwise. The caller closes the descriptor.
IoResult<int> open_regular_file(int dir_fd, const char* name, bool follow_link);

// open_regular_file never following a link: a file of an index folder.
inline IoResult<int> open_index_file(int dir_fd, const char* name) { return open_regular_file(dir_fd, name, false); }

// The whole regular file `name` (as open_index_file), refused with InvalidInput when it holds more
// than `max_bytes`.
IoResult<std::vector<std::uint8_t>> read_whole_index_file(int dir_fd, const char* name,
                                                          std::size_t max_bytes = kMaxWholeIndexFileBytes);

}  // namespace quarrix
