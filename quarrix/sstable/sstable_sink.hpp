#pragma once
// Where a table writer puts its bytes.

#include <cstdint>
#include <span>
#include <vector>

#include "quarrix/src/error/io_error.hpp"

namespace quarrix::sstable {

class SSTableSink {
 public:
  virtual ~SSTableSink() = default;
  virtual IoStatus write_all(std::span<const std::uint8_t> bytes) = 0;
  virtual IoStatus flush() = 0;
};

// Appends to a byte vector owned by the caller; never fails.
class VecSink final : public SSTableSink {
 public:
  explicit VecSink(std::vector<std::uint8_t>& out) : out_(&out) {}
  IoStatus write_all(std::span<const std::uint8_t> bytes) override {
    out_->insert(out_->end(), bytes.begin(), bytes.end());
    return {};
  }
  IoStatus flush() override { return {}; }

 private:
  std::vector<std::uint8_t>* out_;
};

// An 8192-byte buffer in front of a sink, counting every byte written through it.
class CountingWriter {
 public:
  static constexpr std::size_t kBufferSize = 8192;
  explicit CountingWriter(SSTableSink& sink) : sink_(&sink) { buffer_.reserve(kBufferSize); }

  std::uint64_t written_bytes() const { return written_; }
  IoStatus write_all(std::span<const std::uint8_t> bytes);
  template <typename T>
  IoStatus write_le(T value) {
    std::uint8_t raw[sizeof(T)];
    for (std::size_t i = 0; i < sizeof(T); ++i) raw[i] = static_cast<std::uint8_t>(value >> (8 * i));
    return write_all(raw);
  }
  IoStatus flush();

 private:
  SSTableSink* sink_;
  std::vector<std::uint8_t> buffer_;
  std::uint64_t written_ = 0;
};

}  // namespace quarrix::sstable
