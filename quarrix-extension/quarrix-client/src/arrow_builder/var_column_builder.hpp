#pragma once
// Utf8 and Binary columns with 32-bit offsets, filled with values that are already known to be valid
// (stored text is checked while it is decoded, dictionary terms once per dictionary).

#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/arrow/array.hpp"
#include "platform/arrow/buffer_pool.hpp"
#include "quarrix/src/error/quarrix_error.hpp"

namespace quarrix::client {

// A column passing the offset limit remembers it, and `finish` fails with InternalError
// "internal panic: ...".
class VarColumnBuilder {
 public:
  // Rows reserved up front; the column grows as needed.
  static constexpr std::size_t kInitialRows = 1024;

  explicit VarColumnBuilder(plat::arrow::DataTypePtr type);

  // Room for `bytes` more value bytes.
  void reserve_data(std::size_t bytes);
  void append(std::string_view value) {
    if (size_ + value.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
      overflow_ = true;
    } else {
      if (size_ + value.size() > data_.capacity()) grow(value.size());
      if (!value.empty()) std::memcpy(data_.data() + size_, value.data(), value.size());
      size_ += value.size();
    }
    offsets_.push_back(static_cast<std::int32_t>(size_));
    validity_.push_back(1);
  }
  void append_null() {
    offsets_.push_back(static_cast<std::int32_t>(size_));
    validity_.push_back(0);
    ++nulls_;
  }
  Result<plat::arrow::Array> finish();

 private:
  void grow(std::size_t more);

  plat::arrow::DataTypePtr type_;
  std::vector<std::int32_t> offsets_;
  // Value bytes live in pooled memory, kept for later batches once the consumer lets go of them.
  plat::arrow::BufferPool::Block data_;
  std::size_t size_ = 0;
  std::vector<std::uint8_t> validity_;
  std::int64_t nulls_ = 0;
  bool overflow_ = false;
};

}  // namespace quarrix::client
