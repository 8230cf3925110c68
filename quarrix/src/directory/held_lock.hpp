#pragma once
// Proof that a directory lock is held. The lock is released when the object is destroyed.

#include <memory>

namespace quarrix {

class HeldLock {
 public:
  // What a directory keeps while its lock is held; its destructor releases the lock.
  class Guard {
   public:
    virtual ~Guard() = default;
  };

  explicit HeldLock(std::unique_ptr<Guard> guard) : guard_(std::move(guard)) {}

 private:
  std::unique_ptr<Guard> guard_;
};

using DirectoryLock = HeldLock;

}  // namespace quarrix
