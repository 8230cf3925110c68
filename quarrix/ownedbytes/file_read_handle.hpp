#pragma once
// A shared, read-only, random-access view of one file's bytes. Every slice and byte view read from it
// keeps it, and the storage behind it, alive.

#include <cstddef>
#include <future>
#include <memory>
#include <string>

#include "quarrix/src/error/io_error.hpp"

namespace quarrix {

class OwnedBytes;

// A half-open byte range [start, end).
struct ByteRange {
  std::size_t start = 0;
  std::size_t end = 0;
  std::size_t len() const { return end - start; }
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

class FileReadHandle {
 public:
  virtual ~FileReadHandle() = default;

  virtual std::size_t len() const = 0;
  bool is_empty() const { return len() == 0; }
  virtual std::string debug_text() const = 0;
  // The bytes of an absolute range, shared where possible.
  virtual IoResult<OwnedBytes> read_bytes(ByteRange range) const = 0;
  // The same read, deferred until the result is asked for.
  virtual std::future<IoResult<OwnedBytes>> read_bytes_async(ByteRange range) const;
};

using ReadableFile = FileReadHandle;
using SharedFileHandle = std::shared_ptr<const FileReadHandle>;

}  // namespace quarrix
