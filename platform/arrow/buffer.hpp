#pragma once
// Immutable bytes shared between arrays. A buffer either owns its bytes or points into memory
// kept alive by an owner (an imported C array, the bytes of an IPC stream).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace plat::arrow {

class Buffer;
using BufferPtr = std::shared_ptr<const Buffer>;

class Buffer {
 public:
  // Takes over the bytes of `bytes`.
  static BufferPtr from_vector(std::vector<std::uint8_t> bytes);
  static BufferPtr copy_of(std::span<const std::uint8_t> bytes);
  // Points at `size` bytes at `data`, kept alive by `owner`.
  static BufferPtr wrap(const std::uint8_t* data, std::size_t size, std::shared_ptr<const void> owner);
  // `size` bytes starting `offset` bytes into `parent`, sharing its memory. The range must lie inside.
  static BufferPtr slice(const BufferPtr& parent, std::size_t offset, std::size_t size);

  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::span<const std::uint8_t> span() const { return {data_, size_}; }

  template <typename T>
  const T* data_as() const {
    return reinterpret_cast<const T*>(data_);
  }

  Buffer(const std::uint8_t* data, std::size_t size, std::shared_ptr<const void> owner)
      : data_(data), size_(size), owner_(std::move(owner)) {}

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::shared_ptr<const void> owner_;
};

}  // namespace plat::arrow
