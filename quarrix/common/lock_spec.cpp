#include "quarrix/common/lock_spec.hpp"

namespace quarrix {

const LockSpec& WRITER_LOCK() {
  static const LockSpec spec{".quarrix-writer.lock", false};
  return spec;
}

const LockSpec& META_LOCK() {
  static const LockSpec spec{".quarrix-meta.lock", true};
  return spec;
}

}  // namespace quarrix
