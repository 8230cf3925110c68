#include "platform/arrow/buffer_pool.hpp"

#include <new>
#include <stdexcept>

namespace plat::arrow {

namespace {

std::uint8_t* allocate(std::size_t capacity) { return static_cast<std::uint8_t*>(::operator new(capacity)); }

void deallocate(std::uint8_t* data) { ::operator delete(data); }

// Blocks are sized as asked, rounded as the allocator rounds anyway: no more memory than a buffer of
// exactly that size (a batch kept for long, as the export keeps them, costs what it did unpooled).
std::size_t capacity_for(std::size_t size) { return size == 0 ? 16 : (size + 15) / 16 * 16; }

}  // namespace

// The bytes of a finished block; gives it back to its pool when the last buffer goes.
struct BufferPool::Storage {
  Storage(std::uint8_t* d, std::size_t c, std::shared_ptr<BufferPool> p) : data(d), capacity(c), pool(std::move(p)) {}
  Storage(const Storage&) = delete;
  Storage& operator=(const Storage&) = delete;
  ~Storage() { pool->give_back(data, capacity); }

  std::uint8_t* data;
  std::size_t capacity;
  std::shared_ptr<BufferPool> pool;
};

BufferPool::Block& BufferPool::Block::operator=(Block&& other) noexcept {
  if (this != &other) {
    if (data_ != nullptr) pool_->give_back(data_, capacity_);
    data_ = other.data_;
    capacity_ = other.capacity_;
    pool_ = std::move(other.pool_);
    other.data_ = nullptr;
    other.capacity_ = 0;
  }
  return *this;
}

BufferPool::Block::~Block() {
  if (data_ != nullptr) pool_->give_back(data_, capacity_);
}

std::shared_ptr<BufferPool> BufferPool::create(std::size_t kept_limit) {
  return std::shared_ptr<BufferPool>(new BufferPool(kept_limit));
}

const std::shared_ptr<BufferPool>& BufferPool::shared() {
  // Enough for the column buffers of a few dozen batches of a thousand long rows. Never destroyed:
  // buffers released on other threads while the process exits still find it.
  static const auto* const pool = new std::shared_ptr<BufferPool>(create(64u << 20));
  return *pool;
}

BufferPool::~BufferPool() { trim(); }

BufferPool::Block BufferPool::take(std::size_t size) {
  {
    std::lock_guard lock(mutex_);
    // Best fit, but not a block so large that most of it would lie idle.
    auto it = kept_.lower_bound(size);
    if (it != kept_.end() && it->first <= 2 * size + 4096) {
      Block block(it->second, it->first, shared_from_this());
      kept_bytes_ -= it->first;
      kept_.erase(it);
      return block;
    }
  }
  const std::size_t capacity = capacity_for(size);
  return Block(allocate(capacity), capacity, shared_from_this());
}

BufferPtr BufferPool::finish(Block block, std::size_t size) {
  if (block.data_ == nullptr) return Buffer::from_vector({});
  if (size > block.capacity_) throw std::out_of_range("pooled buffer larger than its block");
  auto storage = std::make_shared<Storage>(block.data_, block.capacity_, std::move(block.pool_));
  block.data_ = nullptr;
  block.capacity_ = 0;
  const std::uint8_t* data = storage->data;
  return Buffer::wrap(data, size, std::move(storage));
}

void BufferPool::give_back(std::uint8_t* data, std::size_t capacity) {
  {
    std::lock_guard lock(mutex_);
    if (kept_bytes_ + capacity <= kept_limit_) {
      kept_.emplace(capacity, data);
      kept_bytes_ += capacity;
      return;
    }
  }
  deallocate(data);
}

void BufferPool::trim() {
  std::multimap<std::size_t, std::uint8_t*> kept;
  {
    std::lock_guard lock(mutex_);
    kept.swap(kept_);
    kept_bytes_ = 0;
  }
  for (auto& [capacity, data] : kept) deallocate(data);
}

std::size_t BufferPool::kept_bytes() const {
  std::lock_guard lock(mutex_);
  return kept_bytes_;
}

}  // namespace plat::arrow
