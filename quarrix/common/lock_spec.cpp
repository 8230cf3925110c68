#include "quarrix/common/lock_spec.hpp"

namespace quarrix {

// Never destroyed: a reader's reload thread may still take a lock while the process exits.
const LockSpec& WRITER_LOCK() {
  static const LockSpec* const spec = new LockSpec{".quarrix-writer.lock", false};
  return *spec;
}

const LockSpec& META_LOCK() {
  static const LockSpec* const spec = new LockSpec{".quarrix-meta.lock", true};
  return *spec;
}

}  // namespace quarrix
