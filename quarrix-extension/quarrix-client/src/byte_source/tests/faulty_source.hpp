#pragma once
// Test support: a byte source that answers with a short buffer or an error, which no real source does.

#include "quarrix-extension/quarrix-client/src/byte_source/byte_source.hpp"

namespace quarrix::client::testing {

class FaultySource final : public ByteSource {
 public:
  enum class Fault { ShortBuffer, ReadError };
  FaultySource(std::uint64_t len, Fault fault) : len_(len), fault_(fault) {}

  std::string debug_text() const override { return "FaultySource"; }
  IoResult<std::vector<std::uint8_t>> read_range(std::uint64_t start, std::uint64_t end) const override {
    if (fault_ == Fault::ReadError) return io_fail(IoError::other("connection reset"));
    return std::vector<std::uint8_t>(end > start + 1 ? end - start - 1 : 0, std::uint8_t{' '});
  }
  std::uint64_t len() const override { return len_; }
  void prefetch(std::span<const SourceRange>) const override {}

 private:
  std::uint64_t len_;
  Fault fault_;
};

}  // namespace quarrix::client::testing
