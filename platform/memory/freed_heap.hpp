#pragma once
// How much freed memory the C library keeps at the top of its heaps before giving it back to the
// kernel.

#include <cstddef>

namespace plat {

// Keeps up to `bytes` of freed memory at the top of each heap instead of returning it to the
// kernel. For a process that allocates and frees the same amounts over and over (a network
// library's buffers for every message, say), which otherwise shrinks its heaps after each round
// and has every page faulted in again for the next. Raises the setting only: `bytes` no larger
// than a value set before changes nothing. Blocks of 128 KiB and more are then always mapped on
// their own and returned to the kernel when freed.
void keep_freed_heap(std::size_t bytes);

}  // namespace plat
