#pragma once
// Array builders: append values one at a time, then `finish` into an immutable `Array`.
//
// Appending never fails; a builder that cannot represent what it was given (text over the offset
// limit, invalid UTF-8 in a Utf8 column, children of mismatched length) remembers it and `finish`
// returns the error. `finish` resets the builder for reuse.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/arrow/array.hpp"
#include "platform/error/error.hpp"

namespace plat::arrow {

class ArrayBuilder {
 public:
  explicit ArrayBuilder(DataTypePtr type) : type_(std::move(type)) {}
  virtual ~ArrayBuilder() = default;
  ArrayBuilder(const ArrayBuilder&) = delete;
  ArrayBuilder& operator=(const ArrayBuilder&) = delete;

  const DataTypePtr& type() const { return type_; }
  std::int64_t length() const { return length_; }
  std::int64_t null_count() const { return null_count_; }

  virtual void append_null() = 0;
  // Room for `additional` more values without regrowing.
  virtual void reserve(std::int64_t additional) = 0;
  virtual Result<Array> finish() = 0;

 protected:
  // Records one slot in the validity bitmap; the bitmap is only materialised at the first null.
  void append_validity(bool valid);
  void reserve_validity(std::int64_t additional);
  // The bitmap (or nullptr when there were no nulls); resets length and null count.
  BufferPtr finish_validity();

  DataTypePtr type_;
  std::int64_t length_ = 0;
  std::int64_t null_count_ = 0;

 private:
  std::vector<std::uint8_t> validity_;
  bool has_bitmap_ = false;
  std::int64_t reserved_ = 0;
};

// Integers, floats and timestamps; `T` is the value's C type (int64_t for Timestamp).
template <typename T>
class NumericBuilder : public ArrayBuilder {
 public:
  explicit NumericBuilder(DataTypePtr type);

  void append(T value) {
    values_.push_back(value);
    append_validity(true);
  }
  void append_optional(const std::optional<T>& value) {
    if (value) {
      append(*value);
    } else {
      append_null();
    }
  }
  void append_null() override {
    values_.push_back(T{});
    append_validity(false);
  }
  void reserve(std::int64_t additional) override;
  Result<Array> finish() override;

 private:
  std::vector<T> values_;
};

extern template class NumericBuilder<std::int8_t>;
extern template class NumericBuilder<std::int16_t>;
extern template class NumericBuilder<std::int32_t>;
extern template class NumericBuilder<std::int64_t>;
extern template class NumericBuilder<std::uint8_t>;
extern template class NumericBuilder<std::uint16_t>;
extern template class NumericBuilder<std::uint32_t>;
extern template class NumericBuilder<std::uint64_t>;
extern template class NumericBuilder<float>;
extern template class NumericBuilder<double>;

struct Int8Builder : NumericBuilder<std::int8_t> { Int8Builder() : NumericBuilder(int8()) {} };
struct Int16Builder : NumericBuilder<std::int16_t> { Int16Builder() : NumericBuilder(int16()) {} };
struct Int32Builder : NumericBuilder<std::int32_t> { Int32Builder() : NumericBuilder(int32()) {} };
struct Int64Builder : NumericBuilder<std::int64_t> { Int64Builder() : NumericBuilder(int64()) {} };
struct UInt8Builder : NumericBuilder<std::uint8_t> { UInt8Builder() : NumericBuilder(uint8()) {} };
struct UInt16Builder : NumericBuilder<std::uint16_t> { UInt16Builder() : NumericBuilder(uint16()) {} };
struct UInt32Builder : NumericBuilder<std::uint32_t> { UInt32Builder() : NumericBuilder(uint32()) {} };
struct UInt64Builder : NumericBuilder<std::uint64_t> { UInt64Builder() : NumericBuilder(uint64()) {} };
struct Float32Builder : NumericBuilder<float> { Float32Builder() : NumericBuilder(float32()) {} };
struct Float64Builder : NumericBuilder<double> { Float64Builder() : NumericBuilder(float64()) {} };
struct TimestampBuilder : NumericBuilder<std::int64_t> {
  explicit TimestampBuilder(TimeUnit unit, std::optional<std::string> timezone = std::nullopt)
      : NumericBuilder(timestamp(unit, std::move(timezone))) {}
};

class BooleanBuilder : public ArrayBuilder {
 public:
  BooleanBuilder() : ArrayBuilder(boolean()) {}

  void append(bool value);
  void append_optional(const std::optional<bool>& value) {
    if (value) {
      append(*value);
    } else {
      append_null();
    }
  }
  void append_null() override;
  void reserve(std::int64_t additional) override;
  Result<Array> finish() override;

 private:
  std::vector<std::uint8_t> bits_;
};

// Utf8 (int32 offsets), LargeUtf8 (int64 offsets) and Binary (int32 offsets).
template <typename Offset>
class BinaryLikeBuilder : public ArrayBuilder {
 public:
  explicit BinaryLikeBuilder(DataTypePtr type);

  void append(std::string_view value);
  void append_optional(const std::optional<std::string>& value) {
    if (value) {
      append(*value);
    } else {
      append_null();
    }
  }
  void append_null() override;
  void reserve(std::int64_t additional) override;
  // Room for `bytes` more value bytes.
  void reserve_data(std::int64_t bytes);
  Result<Array> finish() override;

 private:
  std::vector<Offset> offsets_{0};
  std::vector<std::uint8_t> data_;
  bool overflow_ = false;
  std::optional<std::int64_t> invalid_utf8_at_;
};

extern template class BinaryLikeBuilder<std::int32_t>;
extern template class BinaryLikeBuilder<std::int64_t>;

struct StringBuilder : BinaryLikeBuilder<std::int32_t> { StringBuilder() : BinaryLikeBuilder(utf8()) {} };
struct LargeStringBuilder : BinaryLikeBuilder<std::int64_t> {
  LargeStringBuilder() : BinaryLikeBuilder(large_utf8()) {}
};
struct BinaryBuilder : BinaryLikeBuilder<std::int32_t> { BinaryBuilder() : BinaryLikeBuilder(binary()) {} };

class NullBuilder : public ArrayBuilder {
 public:
  NullBuilder() : ArrayBuilder(null()) {}
  void append_null() override { ++length_, ++null_count_; }
  void reserve(std::int64_t) override {}
  Result<Array> finish() override;
};

// Struct: append one value to every field builder, then `append()`; `append_null()` appends a
// null to every field builder itself.
class StructBuilder : public ArrayBuilder {
 public:
  StructBuilder(DataTypePtr type, std::vector<std::unique_ptr<ArrayBuilder>> fields);

  ArrayBuilder& field_builder(std::size_t k) { return *fields_.at(k); }
  void append();
  void append_null() override;
  void reserve(std::int64_t additional) override;
  Result<Array> finish() override;

 private:
  std::vector<std::unique_ptr<ArrayBuilder>> fields_;
};

// List and Map: `append()` starts an element, then its items (List) or its keys and values (Map,
// one key and one value per entry) go to the child builders. `append_null()` starts a null,
// empty element.
class ListBuilder : public ArrayBuilder {
 public:
  // `type` is a List type; `items` builds the item type.
  ListBuilder(DataTypePtr type, std::unique_ptr<ArrayBuilder> items);

  ArrayBuilder& item_builder() { return *items_; }
  void append();
  void append_null() override;
  void reserve(std::int64_t additional) override;
  Result<Array> finish() override;

 private:
  std::unique_ptr<ArrayBuilder> items_;
  std::vector<std::int64_t> starts_;
};

class MapBuilder : public ArrayBuilder {
 public:
  // `type` is a Map type; `keys` and `items` build its key and value types.
  MapBuilder(DataTypePtr type, std::unique_ptr<ArrayBuilder> keys, std::unique_ptr<ArrayBuilder> items);

  ArrayBuilder& key_builder() { return *keys_; }
  ArrayBuilder& item_builder() { return *items_; }
  void append();
  void append_null() override;
  void reserve(std::int64_t additional) override;
  Result<Array> finish() override;

 private:
  std::unique_ptr<ArrayBuilder> keys_;
  std::unique_ptr<ArrayBuilder> items_;
  std::vector<std::int64_t> starts_;
};

// A builder for any type, nested ones included (their child builders made the same way).
std::unique_ptr<ArrayBuilder> make_builder(const DataTypePtr& type);

}  // namespace plat::arrow
