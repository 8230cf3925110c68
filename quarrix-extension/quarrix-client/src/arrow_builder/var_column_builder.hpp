#pragma once
// Utf8 and Binary columns with 32-bit offsets, filled with values that are already known to be valid
// (stored text is checked while it is decoded, dictionary terms once per dictionary).

#include <cstdint>
#include <limits>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/arrow/array.hpp"
#include "platform/arrow/bitmap.hpp"
#include "quarrix/src/error/quarrix_error.hpp"

namespace quarrix::client {

// A column passing the offset limit remembers it, and `finish` fails with InternalError
// "internal panic: ...".
class VarColumnBuilder {
 public:
  // Rows reserved up front; the column grows as needed.
  static constexpr std::size_t kInitialRows = 1024;

  explicit VarColumnBuilder(plat::arrow::DataTypePtr type) : type_(std::move(type)) {
    offsets_.reserve(kInitialRows + 1);
    offsets_.push_back(0);
    validity_.reserve(kInitialRows);
  }
  void append(std::string_view value) {
    if (data_.size() + value.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
      overflow_ = true;
    } else {
      data_.insert(data_.end(), value.begin(), value.end());
    }
    offsets_.push_back(static_cast<std::int32_t>(data_.size()));
    validity_.push_back(1);
  }
  void append_null() {
    offsets_.push_back(static_cast<std::int32_t>(data_.size()));
    validity_.push_back(0);
    ++nulls_;
  }
  void reserve_data(std::size_t bytes) { data_.reserve(data_.size() + bytes); }
  Result<plat::arrow::Array> finish() {
    if (overflow_) {
      return fail(QuarrixError::internal_error("internal panic: " + type_->to_string() +
                                               " column holds more than 2147483647 bytes of values in one batch"));
    }
    auto data = std::make_shared<plat::arrow::ArrayData>();
    data->type = type_;
    data->length = static_cast<std::int64_t>(validity_.size());
    data->null_count = nulls_;
    plat::arrow::BufferPtr bitmap;
    if (nulls_ > 0) {
      std::vector<std::uint8_t> bits(static_cast<std::size_t>(plat::arrow::bits::bytes_for(data->length)), 0);
      for (std::size_t i = 0; i < validity_.size(); ++i) {
        if (validity_[i] != 0) bits[i >> 3] = static_cast<std::uint8_t>(bits[i >> 3] | (1U << (i & 7)));
      }
      bitmap = plat::arrow::Buffer::from_vector(std::move(bits));
    }
    auto offsets = std::make_shared<const std::vector<std::int32_t>>(std::move(offsets_));
    auto offsets_buffer = plat::arrow::Buffer::wrap(reinterpret_cast<const std::uint8_t*>(offsets->data()),
                                              offsets->size() * sizeof(std::int32_t), offsets);
    data->buffers = {std::move(bitmap), std::move(offsets_buffer), plat::arrow::Buffer::from_vector(std::move(data_))};
    return plat::arrow::Array(std::move(data));
  }

 private:
  plat::arrow::DataTypePtr type_;
  std::vector<std::int32_t> offsets_;
  std::vector<std::uint8_t> data_;
  std::vector<std::uint8_t> validity_;
  std::int64_t nulls_ = 0;
  bool overflow_ = false;
};


}  // namespace quarrix::client
