#pragma once
// The parameters of a lock on an index directory, and the engine's two locks.

#include <filesystem>

namespace quarrix {

struct LockSpec {
  // The lock file, relative to the index directory.
  std::filesystem::path path;
  // Whether acquiring waits for the lock (true) or fails at once when it is held (false).
  bool blocking = false;
};

// Keeps a second index writer off the same directory.
const LockSpec& WRITER_LOCK();
// The lock on the index's metadata.
const LockSpec& META_LOCK();

}  // namespace quarrix
