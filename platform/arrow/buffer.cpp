/*
 * Builds immutable buffers that pair a pointer with a shared owner, so a buffer made from a vector
 * keeps that vector alive and a slice keeps its parent alive.
 */
#include "platform/arrow/buffer.hpp"

#include <stdexcept>

namespace plat::arrow {

namespace {
// Empty buffers still point at valid memory so that consumers never see a null data pointer.
alignas(64) const std::uint8_t kEmpty[64] = {};
}  // namespace

BufferPtr Buffer::from_vector(std::vector<std::uint8_t> bytes) {
  if (bytes.empty()) return std::make_shared<const Buffer>(kEmpty, 0, nullptr);
  auto owned = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
  // The vector is also passed as owner; otherwise it would die on return and leave the pointer
  // dangling.
  return std::make_shared<const Buffer>(owned->data(), owned->size(), owned);
}

BufferPtr Buffer::copy_of(std::span<const std::uint8_t> bytes) {
  return from_vector(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

BufferPtr Buffer::wrap(const std::uint8_t* data, std::size_t size, std::shared_ptr<const void> owner) {
  if (data == nullptr) {
    if (size != 0) throw std::invalid_argument("arrow buffer: null data with a size");
    data = kEmpty;
  }
  return std::make_shared<const Buffer>(data, size, std::move(owner));
}

BufferPtr Buffer::slice(const BufferPtr& parent, std::size_t offset, std::size_t size) {
  // Subtracting instead of adding offset and size cannot wrap around; an empty slice at the very
  // end is allowed.
  if (offset > parent->size() || size > parent->size() - offset) {
    throw std::out_of_range("arrow buffer slice outside its parent");
  }
  return std::make_shared<const Buffer>(parent->data() + offset, size, parent);
}

}  // namespace plat::arrow
