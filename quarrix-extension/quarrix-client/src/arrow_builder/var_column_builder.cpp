/*
 * Gathers strings or byte values into one growing block, with 32-bit offsets and a validity byte
 * per row, and turns them into an Arrow array. Appends write into the block and call grow when it
 * is full; finish then moves the offsets and the block out, so a builder serves one batch only.
 */
#include "quarrix-extension/quarrix-client/src/arrow_builder/var_column_builder.hpp"

#include <algorithm>

#include "platform/arrow/bitmap.hpp"

namespace quarrix::client {

namespace arrow = plat::arrow;

namespace {

// Memory kept for the value bytes of later result batches.
const std::shared_ptr<arrow::BufferPool>& result_pool() {
  static const auto pool = arrow::BufferPool::create(std::size_t{256} << 20);
  return pool;
}

}  // namespace

VarColumnBuilder::VarColumnBuilder(arrow::DataTypePtr type) : type_(std::move(type)) {
  // There is one offset more than there are rows, since row i spans offsets i to i+1: "ab", null,
  // "c" give 0, 2, 2, 3.
  offsets_.reserve(kInitialRows + 1);
  offsets_.push_back(0);
  validity_.reserve(kInitialRows);
}

void VarColumnBuilder::reserve_data(std::size_t bytes) {
  if (size_ + bytes > data_.capacity()) grow(bytes);
}

void VarColumnBuilder::grow(std::size_t more) {
  // Doubling keeps repeated copying cheap: 65000 bytes used of 65536 and 1000 more wanted gives
  // max(66000, 131072, 65536) = 131072.
  const std::size_t wanted = std::max({size_ + more, data_.capacity() * 2, std::size_t{1} << 16});
  arrow::BufferPool::Block bigger = result_pool()->take(wanted);
  if (size_ > 0) std::memcpy(bigger.data(), data_.data(), size_);
  data_ = std::move(bigger);
}

Result<arrow::Array> VarColumnBuilder::finish() {
  // Checked first because append still adds a row for a value that did not fit, leaving that row
  // without its bytes.
  if (overflow_) {
    return fail(QuarrixError::internal_error("internal panic: " + type_->to_string() +
                                             " column holds more than 2147483647 bytes of values in one batch"));
  }
  auto data = std::make_shared<arrow::ArrayData>();
  data->type = type_;
  data->length = static_cast<std::int64_t>(validity_.size());
  data->null_count = nulls_;
  arrow::BufferPtr bitmap;
  // Arrow reads a missing bitmap as "no nulls", so the bits are packed only when needed, lowest
  // bit first: row 10 is bit 2 of byte 1.
  if (nulls_ > 0) {
    std::vector<std::uint8_t> bits(static_cast<std::size_t>(arrow::bits::bytes_for(data->length)), 0);
    for (std::size_t i = 0; i < validity_.size(); ++i) {
      if (validity_[i] != 0) bits[i >> 3] = static_cast<std::uint8_t>(bits[i >> 3] | (1U << (i & 7)));
    }
    bitmap = arrow::Buffer::from_vector(std::move(bits));
  }
  auto offsets = std::make_shared<const std::vector<std::int32_t>>(std::move(offsets_));
  auto offsets_buffer = arrow::Buffer::wrap(reinterpret_cast<const std::uint8_t*>(offsets->data()),
                                            offsets->size() * sizeof(std::int32_t), offsets);
  // If no value brought any bytes, no block was ever taken, and an empty buffer fills the third
  // slot of the layout.
  arrow::BufferPtr values = data_.capacity() > 0 ? arrow::BufferPool::finish(std::move(data_), size_)
                                                 : arrow::Buffer::from_vector({});
  data->buffers = {std::move(bitmap), std::move(offsets_buffer), std::move(values)};
  return arrow::Array(std::move(data));
}

}  // namespace quarrix::client
