#pragma once
// Memory for column buffers that is kept for the next batch when the last array holding it goes,
// instead of being returned to the allocator and faulted in again. Blocks are handed out best fit
// among the kept ones; the kept total is bounded, and what goes beyond is freed.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "platform/arrow/buffer.hpp"

namespace plat::arrow {

class BufferPool : public std::enable_shared_from_this<BufferPool> {
 public:
  // Writable memory of at least the size asked for, aligned as `operator new` aligns. Its contents
  // are undefined.
  // Given back to the pool when dropped unfinished.
  class Block {
   public:
    Block() = default;
    Block(Block&& other) noexcept { *this = std::move(other); }
    Block& operator=(Block&& other) noexcept;
    ~Block();

    std::uint8_t* data() const { return data_; }
    std::size_t capacity() const { return capacity_; }

   private:
    friend class BufferPool;
    Block(std::uint8_t* data, std::size_t capacity, std::shared_ptr<BufferPool> pool)
        : data_(data), capacity_(capacity), pool_(std::move(pool)) {}

    std::uint8_t* data_ = nullptr;
    std::size_t capacity_ = 0;
    std::shared_ptr<BufferPool> pool_;
  };

  // Keeps at most `kept_limit` bytes of released blocks. Hold it through a shared_ptr.
  static std::shared_ptr<BufferPool> create(std::size_t kept_limit);
  // The pool the session tables build their batches in.
  static const std::shared_ptr<BufferPool>& shared();

  Block take(std::size_t size);
  // The first `size` bytes of `block` as an immutable buffer; the block returns to the pool when the
  // last holder of the buffer (or of a slice of it) lets go. `size` must not exceed the capacity.
  static BufferPtr finish(Block block, std::size_t size);

  // Frees every kept block.
  void trim();
  std::size_t kept_bytes() const;

  ~BufferPool();
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;

 private:
  struct Storage;

  explicit BufferPool(std::size_t kept_limit) : kept_limit_(kept_limit) {}
  void give_back(std::uint8_t* data, std::size_t capacity);

  const std::size_t kept_limit_;
  mutable std::mutex mutex_;
  std::multimap<std::size_t, std::uint8_t*> kept_;  // capacity -> block
  std::size_t kept_bytes_ = 0;
};

}  // namespace plat::arrow
