#pragma once
// Immutable bytes kept alive by a shared owner (a heap buffer, a memory mapping, a static empty
// buffer). Copies and sub-views share the owner; no bytes are copied.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quarrix/ownedbytes/file_read_handle.hpp"

namespace quarrix {

class OwnedBytes final : public FileReadHandle {
 public:
  // An empty view over a shared empty owner.
  OwnedBytes();
  static OwnedBytes empty() { return OwnedBytes(); }
  // Takes the buffer as the owner.
  explicit OwnedBytes(std::vector<std::uint8_t> bytes);
  static OwnedBytes from_string(std::string_view text);
  // A view of `bytes`, which `owner` keeps alive.
  OwnedBytes(std::shared_ptr<const void> owner, std::span<const std::uint8_t> bytes)
      : owner_(std::move(owner)), data_(bytes.data()), len_(bytes.size()) {}

  std::size_t len() const override { return len_; }
  const std::uint8_t* data() const { return data_; }
  std::span<const std::uint8_t> as_slice() const { return {data_, len_}; }
  std::string_view as_string_view() const { return {reinterpret_cast<const char*>(data_), len_}; }
  std::uint8_t operator[](std::size_t i) const { return data_[i]; }

  // The sub-view [from, to). A range outside the view is a programming error (std::out_of_range).
  OwnedBytes slice(std::size_t from, std::size_t to) const;
  // The sub-view, or nothing when [from, to) is not inside the view: for offsets read from data.
  std::optional<OwnedBytes> try_slice(std::size_t from, std::size_t to) const;
  // [0, mid) and [mid, len); mid > len throws std::out_of_range("mid > len").
  std::pair<OwnedBytes, OwnedBytes> split_at(std::size_t mid) const;

  // Cursor use: drops the first `n` bytes (at most all of them).
  void advance(std::size_t n);
  // Reads a little-endian u64 and advances by 8; with fewer than 8 bytes left the view is emptied and
  // "failed to fill whole buffer" (unexpected end of file) is returned.
  IoResult<std::uint64_t> read_u64();

  IoResult<OwnedBytes> read_bytes(ByteRange range) const override;
  // OwnedBytes([104, 105], len=2): at most the first 10 bytes.
  std::string debug_text() const override;

  friend bool operator==(const OwnedBytes& a, const OwnedBytes& b) { return a.as_string_view() == b.as_string_view(); }

 private:
  std::shared_ptr<const void> owner_;
  const std::uint8_t* data_;
  std::size_t len_;
};

}  // namespace quarrix
