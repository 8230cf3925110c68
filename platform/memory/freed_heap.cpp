#include "platform/memory/freed_heap.hpp"

#include <algorithm>
#include <climits>
#include <mutex>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace plat {

void keep_freed_heap(std::size_t bytes) {
#if defined(__GLIBC__)
  static std::mutex mutex;
  static std::size_t kept = 0;
  std::lock_guard lock(mutex);
  if (bytes <= kept) return;
  kept = bytes;
  // Setting the threshold also ends the library's own adjustment of it and of the size from which
  // blocks are mapped on their own, which stays at its default.
  ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(std::min<std::size_t>(bytes, INT_MAX)));
#else
  (void)bytes;
#endif
}

}  // namespace plat
