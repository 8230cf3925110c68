#pragma once
// A read-only, random-access view of one index bundle's bytes. Implementations are immutable after
// construction and safe to use from many threads at once; they are shared through SharedByteSource.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "quarrix/ownedbytes/owned_bytes.hpp"
#include "quarrix/src/error/io_error.hpp"

namespace quarrix::client {

// A half-open range [start, end) of bundle positions.
struct SourceRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  friend bool operator==(const SourceRange&, const SourceRange&) = default;
};

class ByteSource {
 public:
  virtual ~ByteSource() = default;

  virtual std::string debug_text() const = 0;
  // The bytes [start, end) as a new buffer; a range with start >= end gives an empty buffer.
  virtual IoResult<std::vector<std::uint8_t>> read_range(std::uint64_t start, std::uint64_t end) const = 0;
  // The same bytes as shared, immutable bytes. Sources that already hold them in memory may hand out a
  // view of their own buffer instead of a copy; by default this is read_range's buffer.
  virtual IoResult<OwnedBytes> read_bytes(std::uint64_t start, std::uint64_t end) const {
    auto bytes = read_range(start, end);
    if (!bytes) return tl::unexpected(std::move(bytes.error()));
    return OwnedBytes(std::move(*bytes));
  }
  // The total length, fixed at construction.
  virtual std::uint64_t len() const = 0;
  // A hint that these ranges will be read soon; sources without a cache ignore it.
  virtual void prefetch(std::span<const SourceRange> ranges) const = 0;
};

using SharedByteSource = std::shared_ptr<const ByteSource>;

}  // namespace quarrix::client
