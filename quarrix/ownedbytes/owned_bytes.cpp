/*
 * Implements byte views that pair a pointer and a length with a shared owner, so cutting or
 * advancing one changes only those two and leaves the bytes in place. Ranges are checked against
 * the current view, so positions count from wherever it now starts.
 */
#include "quarrix/ownedbytes/owned_bytes.hpp"

#include <cstring>
#include <stdexcept>

namespace quarrix {
namespace {

const std::shared_ptr<const void>& shared_empty_owner() {
  // Never destroyed: other threads may still copy it while the process exits.
  static const auto* const owner = new std::shared_ptr<const void>(std::make_shared<const std::uint8_t>(0));
  return *owner;
}

}  // namespace

std::future<IoResult<OwnedBytes>> FileReadHandle::read_bytes_async(ByteRange range) const {
  // Runs on the thread that first waits for the result. It holds a bare `this`, so the handle must
  // still exist then.
  return std::async(std::launch::deferred, [this, range] { return read_bytes(range); });
}

OwnedBytes::OwnedBytes()
    : owner_(shared_empty_owner()), data_(static_cast<const std::uint8_t*>(shared_empty_owner().get())), len_(0) {}

OwnedBytes::OwnedBytes(std::vector<std::uint8_t> bytes) {
  auto owner = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
  // Moving the shared pointer below leaves the vector where it is, so this address stays valid.
  data_ = owner->data();
  len_ = owner->size();
  owner_ = std::move(owner);
}

OwnedBytes OwnedBytes::from_string(std::string_view text) {
  return OwnedBytes(std::vector<std::uint8_t>(text.begin(), text.end()));
}

OwnedBytes OwnedBytes::slice(std::size_t from, std::size_t to) const {
  if (from > to || to > len_) {
    throw std::out_of_range("range " + std::to_string(from) + ".." + std::to_string(to) +
                            " out of range for slice of length " + std::to_string(len_));
  }
  return OwnedBytes(owner_, {data_ + from, to - from});
}

std::optional<OwnedBytes> OwnedBytes::try_slice(std::size_t from, std::size_t to) const {
  // Passing both tests means `to - from` cannot wrap; an empty range at the very end, such as 5..5
  // of length 5, is accepted.
  if (from > to || to > len_) return std::nullopt;
  return OwnedBytes(owner_, {data_ + from, to - from});
}

std::pair<OwnedBytes, OwnedBytes> OwnedBytes::split_at(std::size_t mid) const {
  if (mid > len_) throw std::out_of_range("mid > len");
  return {OwnedBytes(owner_, {data_, mid}), OwnedBytes(owner_, {data_ + mid, len_ - mid})};
}

void OwnedBytes::advance(std::size_t n) {
  if (n > len_) n = len_;
  data_ += n;
  len_ -= n;
}

IoResult<std::uint64_t> OwnedBytes::read_u64() {
  if (len_ < 8) {
    advance(len_);
    return io_fail(IoError::unexpected_eof());
  }
  std::uint64_t value = 0;
  // The highest byte goes in first, whatever the machine's byte order: 01 02 followed by six zeros
  // gives 0x0201, or 513.
  for (int i = 7; i >= 0; --i) value = (value << 8) | data_[i];
  advance(8);
  return value;
}

// A bad range throws from `slice` instead of coming back as an IoError.
IoResult<OwnedBytes> OwnedBytes::read_bytes(ByteRange range) const { return slice(range.start, range.end); }

std::string OwnedBytes::debug_text() const {
  std::string out = "OwnedBytes([";
  const std::size_t shown = len_ < 10 ? len_ : 10;
  for (std::size_t i = 0; i < shown; ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(data_[i]);
  }
  out += "], len=" + std::to_string(len_) + ")";
  return out;
}

}  // namespace quarrix
