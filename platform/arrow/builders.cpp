/*
 * Collects values slot by slot in growing vectors and turns them into immutable arrays. Where an
 * append stores a value or an offset, it does so before calling append_validity, which advances
 * the shared length_ and null_count_, so the store still sees the index of the new slot. List and
 * map builders note how long their child builder is when an element starts, and these starts
 * become the offsets. A finish reads length_ and null_count_ before finish_validity zeroes them.
 * Bad data is reported by finish, while a builder that does not fit its type throws at
 * construction.
 */
#include "platform/arrow/builders.hpp"

#include <cstring>
#include <limits>
#include <stdexcept>

#include "platform/text/utf8.hpp"

namespace plat::arrow {

namespace {

// Copies the values into a byte vector and clears the source, so a builder's member vector is
// ready for reuse. Five int32 offsets become a buffer of 20 bytes.
template <typename T>
BufferPtr buffer_from(std::vector<T>& values) {
  std::vector<std::uint8_t> bytes(values.size() * sizeof(T));
  // An empty vector may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!bytes.empty()) std::memcpy(bytes.data(), values.data(), bytes.size());
  values.clear();
  return Buffer::from_vector(std::move(bytes));
}

Error invalid(std::string message) { return Error(std::move(message), ErrorKind::InvalidInput); }

// Offsets for a List or Map from the start of each element plus the final child length.
Result<BufferPtr> finish_offsets(std::vector<std::int64_t>& starts, std::int64_t end, const DataType& type) {
  // Checking the end alone is enough for the narrowing below: starts are earlier lengths of the
  // same child, so none of them exceeds it.
  if (end > std::numeric_limits<std::int32_t>::max()) {
    return fail(invalid(type.to_string() + " column holds more than 2147483647 child values"));
  }
  std::vector<std::int32_t> offsets;
  offsets.reserve(starts.size() + 1);
  for (auto start : starts) offsets.push_back(static_cast<std::int32_t>(start));
  // Closes the last element. Lists [a, b], null, [c] have starts 0, 2, 2 and end 3, giving offsets
  // 0, 2, 2, 3: one more than there are slots.
  offsets.push_back(static_cast<std::int32_t>(end));
  starts.clear();
  return buffer_from(offsets);
}

}  // namespace

// Records the slot at index length_ and then advances the length, so callers must store their own
// value for that index first. While no null has been seen, only the length is counted.
void ArrayBuilder::append_validity(bool valid) {
  if (!valid && !has_bitmap_) {
    has_bitmap_ = true;
    // Sizes the bitmap for the reserved slots at once, since a reservation made before the first
    // null had no bitmap to apply to.
    validity_.assign(static_cast<std::size_t>(bits::bytes_for(std::max(length_ + 1, reserved_))), 0);
    // Earlier slots were all valid but never written down; with a first null at index 10, bits 0
    // to 9 are set here and bit 10 is cleared below.
    for (std::int64_t i = 0; i < length_; ++i) bits::set(validity_.data(), i, true);
  }
  if (has_bitmap_) {
    const auto needed = static_cast<std::size_t>(bits::bytes_for(length_ + 1));
    // Doubling keeps repeated appends cheap. The new bytes are zero, so bits beyond the current
    // length stay unset.
    if (validity_.size() < needed) validity_.resize(std::max(needed, validity_.size() * 2), 0);
    bits::set(validity_.data(), length_, valid);
  }
  if (!valid) ++null_count_;
  ++length_;
}

void ArrayBuilder::reserve_validity(std::int64_t additional) {
  // Remembered even without a bitmap, so that append_validity can use it when the first null
  // arrives.
  reserved_ = length_ + additional;
  if (has_bitmap_) validity_.reserve(static_cast<std::size_t>(bits::bytes_for(reserved_)));
}

// Must run after the caller has read length_ and null_count_, and after anything sized by length_.
// A null result stands for a column without nulls.
BufferPtr ArrayBuilder::finish_validity() {
  BufferPtr out;
  if (has_bitmap_ && null_count_ > 0) {
    // Drops the surplus left by doubling or reserving: 17 slots need 3 bytes, but growth from 2
    // bytes goes to 4.
    validity_.resize(static_cast<std::size_t>(bits::bytes_for(length_)));
    out = Buffer::from_vector(std::move(validity_));
  }
  // The vector may have been moved from; clearing it gives it a known empty state for the next
  // column.
  validity_.clear();
  has_bitmap_ = false;
  reserved_ = 0;
  length_ = 0;
  null_count_ = 0;
  return out;
}

// ---- NumericBuilder ------------------------------------------------------------------------

template <typename T>
NumericBuilder<T>::NumericBuilder(DataTypePtr type) : ArrayBuilder(std::move(type)) {
  // Only the width is compared with T, which is what lets an int64 builder serve Timestamp.
  // Boolean is refused by name because its values are packed as bits by BooleanBuilder.
  if (type_->id() == TypeId::Boolean || type_->bit_width() != static_cast<int>(sizeof(T) * 8)) {
    throw std::logic_error("numeric builder of the wrong width for " + type_->to_string());
  }
}

template <typename T>
void NumericBuilder<T>::reserve(std::int64_t additional) {
  values_.reserve(values_.size() + static_cast<std::size_t>(additional));
  reserve_validity(additional);
}

template <typename T>
Result<Array> NumericBuilder<T>::finish() {
  auto data = std::make_shared<ArrayData>();
  data->type = type_;
  data->length = length_;
  data->null_count = null_count_;
  // Taken only after length and null count were copied into data, as this call resets both.
  auto validity = finish_validity();
  data->buffers = {std::move(validity), buffer_from(values_)};
  return Array(std::move(data));
}

// The header declares these instantiations extern, so their code has to be emitted here. A new
// value type needs a line in both places.
template class NumericBuilder<std::int8_t>;
template class NumericBuilder<std::int16_t>;
template class NumericBuilder<std::int32_t>;
template class NumericBuilder<std::int64_t>;
template class NumericBuilder<std::uint8_t>;
template class NumericBuilder<std::uint16_t>;
template class NumericBuilder<std::uint32_t>;
template class NumericBuilder<std::uint64_t>;
template class NumericBuilder<float>;
template class NumericBuilder<double>;

// ---- BooleanBuilder ------------------------------------------------------------------------

void BooleanBuilder::append(bool value) {
  // Grows by doubling as the validity bitmap does: the ninth value needs 2 bytes where there was
  // 1, the seventeenth gets 4.
  const auto needed = static_cast<std::size_t>(bits::bytes_for(length_ + 1));
  if (bits_.size() < needed) bits_.resize(std::max(needed, bits_.size() * 2), 0);
  // Has to come before append_validity, which moves length_ on to the next slot.
  bits::set(bits_.data(), length_, value);
  append_validity(true);
}

void BooleanBuilder::append_null() {
  const auto needed = static_cast<std::size_t>(bits::bytes_for(length_ + 1));
  if (bits_.size() < needed) bits_.resize(std::max(needed, bits_.size() * 2), 0);
  // Writes a defined false under the null, so the value bits stay aligned with the validity bits.
  bits::set(bits_.data(), length_, false);
  append_validity(false);
}

void BooleanBuilder::reserve(std::int64_t additional) {
  bits_.reserve(static_cast<std::size_t>(bits::bytes_for(length_ + additional)));
  reserve_validity(additional);
}

Result<Array> BooleanBuilder::finish() {
  auto data = std::make_shared<ArrayData>();
  data->type = type_;
  data->length = length_;
  data->null_count = null_count_;
  // Trims the growth surplus while length_ still holds the column's length; after finish_validity
  // it would be 0 and every value would be cut off.
  bits_.resize(static_cast<std::size_t>(bits::bytes_for(length_)));
  auto validity = finish_validity();
  data->buffers = {std::move(validity), Buffer::from_vector(std::move(bits_))};
  bits_.clear();
  return Array(std::move(data));
}

// ---- BinaryLikeBuilder ---------------------------------------------------------------------

template <typename Offset>
BinaryLikeBuilder<Offset>::BinaryLikeBuilder(DataTypePtr type) : ArrayBuilder(std::move(type)) {
  // LargeUtf8 needs 64-bit offsets and the other binary-like types 32-bit ones, so a mismatch in
  // either direction throws.
  const bool wide = type_->id() == TypeId::LargeUtf8;
  if (!type_->is_binary_like() || wide != (sizeof(Offset) == 8)) {
    throw std::logic_error("binary builder of the wrong offset width for " + type_->to_string());
  }
}

template <typename Offset>
void BinaryLikeBuilder<Offset>::append(std::string_view value) {
  // Only the first bad index is kept, and once there is one, later values are no longer checked.
  // Binary may hold arbitrary bytes and skips the check.
  if (type_->id() != TypeId::Binary && !invalid_utf8_at_ && !plat::is_valid_utf8(value)) {
    invalid_utf8_at_ = length_;
  }
  // The sum is formed in 64 bits so that it can exceed a 32-bit offset limit without wrapping.
  // With int32 offsets, 2147483640 bytes plus 8 more is one past the maximum and sets overflow_.
  const auto end = static_cast<std::uint64_t>(data_.size()) + value.size();
  if (end > static_cast<std::uint64_t>(std::numeric_limits<Offset>::max())) {
    overflow_ = true;
  } else {
    data_.insert(data_.end(), value.begin(), value.end());
  }
  // Pushed even when the value was left out, keeping one offset per slot plus the leading 0. Since
  // data_ never grows past the limit, the cast cannot truncate.
  offsets_.push_back(static_cast<Offset>(data_.size()));
  append_validity(true);
}

template <typename Offset>
void BinaryLikeBuilder<Offset>::append_null() {
  // Repeating the current end gives the null zero length: "ab", null, "c" yields offsets 0, 2, 2,
  // 3 over the bytes "abc".
  offsets_.push_back(static_cast<Offset>(data_.size()));
  append_validity(false);
}

template <typename Offset>
void BinaryLikeBuilder<Offset>::reserve(std::int64_t additional) {
  offsets_.reserve(offsets_.size() + static_cast<std::size_t>(additional));
  reserve_validity(additional);
}

template <typename Offset>
void BinaryLikeBuilder<Offset>::reserve_data(std::int64_t bytes) {
  data_.reserve(data_.size() + static_cast<std::size_t>(bytes));
}

template <typename Offset>
Result<Array> BinaryLikeBuilder<Offset>::finish() {
  // The message is put together before the flags behind it are reset. Overflow takes precedence
  // when a column also holds invalid UTF-8.
  std::optional<Error> error;
  if (overflow_) {
    error = invalid(type_->to_string() + " column holds more than " +
                    std::to_string(std::numeric_limits<Offset>::max()) + " bytes of values");
  } else if (invalid_utf8_at_) {
    error = invalid(type_->to_string() + " value at index " + std::to_string(*invalid_utf8_at_) +
                    " is not valid UTF-8");
  }
  // Assembled even when an error is pending, because these calls also empty the vectors and reset
  // the counters for the next column.
  auto data = std::make_shared<ArrayData>();
  data->type = type_;
  data->length = length_;
  data->null_count = null_count_;
  auto validity = finish_validity();
  data->buffers = {std::move(validity), buffer_from(offsets_), buffer_from(data_)};
  // buffer_from left the vector empty, but the first value of the next column needs the leading 0
  // as its start.
  offsets_.assign(1, 0);
  overflow_ = false;
  invalid_utf8_at_.reset();
  if (error) return fail(std::move(*error));
  return Array(std::move(data));
}

template class BinaryLikeBuilder<std::int32_t>;
template class BinaryLikeBuilder<std::int64_t>;

// ---- NullBuilder ---------------------------------------------------------------------------

Result<Array> NullBuilder::finish() {
  auto data = std::make_shared<ArrayData>();
  data->type = type_;
  data->length = length_;
  data->null_count = length_;
  length_ = null_count_ = 0;
  return Array(std::move(data));
}

// ---- StructBuilder -------------------------------------------------------------------------

StructBuilder::StructBuilder(DataTypePtr type, std::vector<std::unique_ptr<ArrayBuilder>> fields)
    : ArrayBuilder(std::move(type)), fields_(std::move(fields)) {
  // The child count is compared first, so the loop below can index the type's children by field
  // number.
  if (type_->id() != TypeId::Struct || fields_.size() != type_->children().size()) {
    throw std::logic_error("struct builder does not fit " + type_->to_string());
  }
  for (std::size_t k = 0; k < fields_.size(); ++k) {
    if (!fields_[k]->type()->equals(*type_->children()[k].type())) {
      throw std::logic_error("struct builder field " + std::to_string(k) + " does not fit " + type_->to_string());
    }
  }
}

// Touches only the struct's own validity. The caller supplies one value per field, and a field
// left out shows up as a length mismatch in finish.
void StructBuilder::append() { append_validity(true); }

void StructBuilder::append_null() {
  // A null row still takes up a slot in every field, otherwise later rows would be shifted against
  // their fields.
  for (auto& field : fields_) field->append_null();
  append_validity(false);
}

void StructBuilder::reserve(std::int64_t additional) {
  for (auto& field : fields_) field->reserve(additional);
  reserve_validity(additional);
}

Result<Array> StructBuilder::finish() {
  auto data = std::make_shared<ArrayData>();
  data->type = type_;
  data->length = length_;
  data->null_count = null_count_;
  std::optional<Error> error;
  for (std::size_t k = 0; k < fields_.size(); ++k) {
    // Compared before the field is finished, since finishing resets its length to 0. The first
    // error found is the one reported.
    if (fields_[k]->length() != length_ && !error) {
      error = invalid(type_->to_string() + " field '" + type_->children()[k].name() + "' has " +
                      std::to_string(fields_[k]->length()) + " values for " + std::to_string(length_) + " rows");
    }
    // The loop carries on after an error, so later fields are finished too instead of being
    // skipped with their rows still inside.
    auto child = fields_[k]->finish();
    if (!child && !error) error = child.error();
    if (child) data->children.push_back(child->data());
  }
  // Runs before the error return so that the struct's own length and null count are reset in
  // either case.
  data->buffers = {finish_validity()};
  if (error) return fail(std::move(*error));
  return Array(std::move(data));
}

// ---- ListBuilder / MapBuilder --------------------------------------------------------------

ListBuilder::ListBuilder(DataTypePtr type, std::unique_ptr<ArrayBuilder> items)
    : ArrayBuilder(std::move(type)), items_(std::move(items)) {
  // The item builder has to match the List's single child type, because its finished array is
  // attached as that child unchanged.
  if (type_->id() != TypeId::List || !items_->type()->equals(*type_->children()[0].type())) {
    throw std::logic_error("list builder does not fit " + type_->to_string());
  }
}

void ListBuilder::append() {
  // The element begins at the child's current length, so append must precede the element's items.
  // It ends where the next element starts, or at the child's length on finish.
  starts_.push_back(items_->length());
  append_validity(true);
}

void ListBuilder::append_null() {
  // No items should follow a null; the next element then starts at the same position and this one
  // is empty.
  starts_.push_back(items_->length());
  append_validity(false);
}

void ListBuilder::reserve(std::int64_t additional) {
  // Reserves the list slots only. How many items they will hold is unknown here, so callers
  // reserve on the item builder themselves.
  starts_.reserve(starts_.size() + static_cast<std::size_t>(additional));
  reserve_validity(additional);
}

Result<Array> ListBuilder::finish() {
  auto data = std::make_shared<ArrayData>();
  data->type = type_;
  data->length = length_;
  data->null_count = null_count_;
  // The item count must be read before the items are finished on the next line, which resets it to
  // 0.
  auto offsets = finish_offsets(starts_, items_->length(), *type_);
  auto items = items_->finish();
  // The list's own state is reset here before any error is returned; a failed offsets result
  // merely leaves a null buffer in data, which is then dropped.
  data->buffers = {finish_validity(), offsets ? *offsets : nullptr};
  if (!offsets) return fail(offsets.error());
  if (!items) return fail(items.error());
  data->children = {items->data()};
  return Array(std::move(data));
}

MapBuilder::MapBuilder(DataTypePtr type, std::unique_ptr<ArrayBuilder> keys, std::unique_ptr<ArrayBuilder> items)
    : ArrayBuilder(std::move(type)), keys_(std::move(keys)), items_(std::move(items)) {
  // Keys and items are checked separately, since the two builders are kept apart until finish
  // joins them into entries.
  if (type_->id() != TypeId::Map || !keys_->type()->equals(*type_->map_key_type()) ||
      !items_->type()->equals(*type_->map_item_type())) {
    throw std::logic_error("map builder does not fit " + type_->to_string());
  }
}

void MapBuilder::append() {
  // Positions are counted in keys. Items are expected to keep pace with them, and finish compares
  // the two totals.
  starts_.push_back(keys_->length());
  append_validity(true);
}

void MapBuilder::append_null() {
  starts_.push_back(keys_->length());
  append_validity(false);
}

void MapBuilder::reserve(std::int64_t additional) {
  starts_.reserve(starts_.size() + static_cast<std::size_t>(additional));
  reserve_validity(additional);
}

Result<Array> MapBuilder::finish() {
  auto data = std::make_shared<ArrayData>();
  data->type = type_;
  data->length = length_;
  data->null_count = null_count_;
  // Read once while the child still holds it, as it is needed for the checks, the last offset and
  // the length of the entries.
  const auto entry_count = keys_->length();
  std::optional<Error> error;
  // Both checks rely on the children's counters and so have to come before the children are
  // finished.
  if (items_->length() != entry_count) {
    error = invalid(type_->to_string() + " has " + std::to_string(entry_count) + " keys but " +
                    std::to_string(items_->length()) + " values");
  } else if (keys_->null_count() > 0) {
    error = invalid(type_->to_string() + " has a null key");
  }
  auto offsets = finish_offsets(starts_, entry_count, *type_);
  auto keys = keys_->finish();
  auto items = items_->finish();
  data->buffers = {finish_validity(), offsets ? *offsets : nullptr};
  // Count mismatches and null keys are reported ahead of offset or child errors, after both
  // children have been finished.
  if (error) return fail(std::move(*error));
  if (!offsets) return fail(offsets.error());
  if (!keys) return fail(keys.error());
  if (!items) return fail(items.error());
  // A map's single child is a struct array with one row per key and value pair. Rows {a: 1, b: 2}
  // and {c: 3} give offsets 0, 2, 3 over 3 entries.
  auto entries = std::make_shared<ArrayData>();
  entries->type = type_->children()[0].type();
  entries->length = entry_count;
  entries->null_count = 0;
  // Entries are never null themselves, so the validity slot is there but holds no bitmap.
  entries->buffers = {nullptr};
  entries->children = {keys->data(), items->data()};
  data->children = {std::move(entries)};
  return Array(std::move(data));
}

// ---- make_builder --------------------------------------------------------------------------

std::unique_ptr<ArrayBuilder> make_builder(const DataTypePtr& type) {
  // Recurses through nested types, so a list of structs gets a builder for each level. The given
  // type is passed on to keep details such as a timestamp's unit and time zone.
  switch (type->id()) {
    case TypeId::Null: return std::make_unique<NullBuilder>();
    case TypeId::Boolean: return std::make_unique<BooleanBuilder>();
    case TypeId::Int8: return std::make_unique<NumericBuilder<std::int8_t>>(type);
    case TypeId::Int16: return std::make_unique<NumericBuilder<std::int16_t>>(type);
    case TypeId::Int32: return std::make_unique<NumericBuilder<std::int32_t>>(type);
    case TypeId::Int64: return std::make_unique<NumericBuilder<std::int64_t>>(type);
    case TypeId::UInt8: return std::make_unique<NumericBuilder<std::uint8_t>>(type);
    case TypeId::UInt16: return std::make_unique<NumericBuilder<std::uint16_t>>(type);
    case TypeId::UInt32: return std::make_unique<NumericBuilder<std::uint32_t>>(type);
    case TypeId::UInt64: return std::make_unique<NumericBuilder<std::uint64_t>>(type);
    case TypeId::Float32: return std::make_unique<NumericBuilder<float>>(type);
    case TypeId::Float64: return std::make_unique<NumericBuilder<double>>(type);
    case TypeId::Timestamp: return std::make_unique<NumericBuilder<std::int64_t>>(type);
    case TypeId::Utf8:
    // Utf8 and Binary share the 32-bit offset layout; the builder tells them apart by type id when
    // deciding whether to check the text.
    case TypeId::Binary: return std::make_unique<BinaryLikeBuilder<std::int32_t>>(type);
    case TypeId::LargeUtf8: return std::make_unique<BinaryLikeBuilder<std::int64_t>>(type);
    case TypeId::Struct: {
      std::vector<std::unique_ptr<ArrayBuilder>> fields;
      // Made in the order of the type's children, which the StructBuilder constructor verifies
      // position by position.
      for (const auto& field : type->children()) fields.push_back(make_builder(field.type()));
      return std::make_unique<StructBuilder>(type, std::move(fields));
    }
    case TypeId::List:
      return std::make_unique<ListBuilder>(type, make_builder(type->children()[0].type()));
    case TypeId::Map:
      return std::make_unique<MapBuilder>(type, make_builder(type->map_key_type()), make_builder(type->map_item_type()));
    default:
      break;
  }
  // Reached by a type id without a case above, including one nested inside a supported type.
  throw std::logic_error("no builder for " + type->to_string());
}

}  // namespace plat::arrow
