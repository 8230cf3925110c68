#pragma once
// Reading typed records out of parsed JSON with the system's record rules: exact key match, unknown
// keys skipped (or refused), duplicate known keys and missing required keys refused, records given as
// objects or as arrays of field values in field order.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/json_value.hpp"

namespace plat::json {

struct FieldSpec {
  std::string_view name;
  bool required = false;
};

enum class UnknownFields { Skip, Refuse };

// The fields of one record, by their index in the spec list; nullptr where a field is missing.
class Record {
 public:
  // `record_name` is used in messages (e.g. "struct Credentials").
  static Result<Record> read(const Value& value, std::string_view record_name, std::span<const FieldSpec> fields,
                             UnknownFields unknown = UnknownFields::Skip);

  const Value* operator[](std::size_t index) const { return fields_[index]; }
  // The position a "missing field" error is reported at.
  Position end() const { return end_; }

 private:
  std::vector<const Value*> fields_;
  Position end_;
};

// How a value is described in a type error: `string "x"`, `integer `5``, `map`, ...
std::string describe(const Value& v);

Error invalid_type(const Value& v, std::string_view expected);
Error invalid_value(const Value& v, std::string_view expected);
Error missing_field(std::string_view name, Position pos);
Error duplicate_field(std::string_view name, Position pos);

Result<std::string> as_string(const Value& v);
Result<bool> as_bool(const Value& v);
Result<std::uint64_t> as_u64(const Value& v);
Result<std::uint16_t> as_u16(const Value& v);
Result<std::uint32_t> as_u32(const Value& v);
Result<std::int64_t> as_i64(const Value& v);
Result<std::int32_t> as_i32(const Value& v);
Result<double> as_f64(const Value& v);

// Missing or null: none; a string: its text; anything else: an error.
Result<std::optional<std::string>> as_opt_string(const Value* v);

// An object of strings; when a key occurs twice the later value wins.
Result<std::map<std::string, std::string>> as_string_map(const Value& v);

// The required field at `index` of `rec` converted by `conv`, or the missing-field error.
template <typename Conv>
auto required(const Record& rec, std::size_t index, std::string_view name, Conv conv)
    -> decltype(conv(std::declval<const Value&>())) {
  const Value* v = rec[index];
  if (v == nullptr) return fail(missing_field(name, rec.end()));
  return conv(*v);
}

}  // namespace plat::json
