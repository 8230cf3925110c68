/*
 * Reads typed data out of parsed JSON nodes and words the errors for what does not fit.
 * Record::read matches an object's keys, or an array's elements by order, to a list of field specs
 * and stores a pointer per field; the as_ functions then convert single nodes to strings,
 * booleans, numbers or maps. A record points into the Value it was read from, so that Value must
 * outlive it unchanged. Failures come back as Parse errors with a position in the text.
 */
#include "platform/json/json_record.hpp"

#include <cerrno>
#include <cstdlib>
#include <limits>

namespace plat::json {

std::string describe(const Value& v) {
  switch (v.type) {
    case Value::Type::Null: return "null";
    case Value::Type::Bool: return std::string("boolean `") + (v.boolean ? "true" : "false") + "`";
    case Value::Type::Number:
      if (!v.is_integer_literal()) return "floating point `" + v.text + "`";
      return "integer `" + v.text + "`";
    case Value::Type::String: return "string \"" + v.text + "\"";
    case Value::Type::Array: return "sequence";
    case Value::Type::Object: return "map";
  }
  return "value";
}

Error invalid_type(const Value& v, std::string_view expected) {
  return Error("invalid type: " + describe(v) + ", expected " + std::string(expected) + at(v.end), ErrorKind::Parse);
}

Error invalid_value(const Value& v, std::string_view expected) {
  return Error("invalid value: " + describe(v) + ", expected " + std::string(expected) + at(v.end), ErrorKind::Parse);
}

Error missing_field(std::string_view name, Position pos) {
  return Error("missing field `" + std::string(name) + "`" + at(pos), ErrorKind::Parse);
}

Error duplicate_field(std::string_view name, Position pos) {
  return Error("duplicate field `" + std::string(name) + "`" + at(pos), ErrorKind::Parse);
}

Result<Record> Record::read(const Value& value, std::string_view record_name, std::span<const FieldSpec> fields,
                            UnknownFields unknown) {
  Record rec;
  // One slot for each spec, in the same order; nullptr marks a field not met yet and drives both
  // the duplicate and the missing test.
  rec.fields_.assign(fields.size(), nullptr);
  rec.end_ = value.end;
  if (value.is_object()) {
    for (std::size_t m = 0; m < value.keys.size(); ++m) {
      const std::string& key = value.keys[m];
      std::size_t idx = fields.size();
      for (std::size_t f = 0; f < fields.size(); ++f) {
        if (fields[f].name == key) {
          idx = f;
          break;
        }
      }
      if (idx == fields.size()) {
        if (unknown == UnknownFields::Refuse) {
          std::string expected;
          for (std::size_t f = 0; f < fields.size(); ++f) {
            // Three names come out as `a`, `b` or `c`, two as `a` or `b`.
            expected += (f == 0 ? "`" : f + 1 == fields.size() ? " or `" : ", `");
            expected += std::string(fields[f].name) + "`";
          }
          return fail(Error("unknown field `" + key + "`, expected " + expected + at(value.key_ends[m]),
                            ErrorKind::Parse));
        }
        continue;
      }
      if (rec.fields_[idx] != nullptr) return fail(duplicate_field(key, value.key_ends[m]));
      // A JSON null also gives a non-null pointer, so such a field counts as present.
      rec.fields_[idx] = &value.values[m];
    }
    // Has to wait until the keys are read, since they may come in any order; the first missing
    // field in spec order is reported.
    for (std::size_t f = 0; f < fields.size(); ++f) {
      if (fields[f].required && rec.fields_[f] == nullptr) return fail(missing_field(fields[f].name, value.end));
    }
    return rec;
  }
  if (value.is_array()) {
    const std::string expectation = std::string(record_name) + " with " + std::to_string(fields.size()) + " elements";
    // Too many elements are refused whatever `unknown` says; that option applies to object keys
    // alone.
    if (value.items.size() > fields.size()) {
      return fail(Error("invalid length " + std::to_string(value.items.size()) + ", expected " + expectation +
                            at(value.end),
                        ErrorKind::Parse));
    }
    // A short array passes as long as the fields it leaves out are optional.
    for (std::size_t f = 0; f < fields.size(); ++f) {
      if (f < value.items.size()) {
        rec.fields_[f] = &value.items[f];
      } else if (fields[f].required) {
        return fail(Error("invalid length " + std::to_string(value.items.size()) + ", expected " + expectation +
                              at(value.end),
                          ErrorKind::Parse));
      }
    }
    return rec;
  }
  return fail(invalid_type(value, record_name));
}

Result<std::string> as_string(const Value& v) {
  if (!v.is_string()) return fail(invalid_type(v, "a string"));
  return v.text;
}

Result<bool> as_bool(const Value& v) {
  if (v.type != Value::Type::Bool) return fail(invalid_type(v, "a boolean"));
  return v.boolean;
}

namespace {

// Parses an integer literal; false on overflow.
bool parse_unsigned(const std::string& text, std::uint64_t& out) {
  out = 0;
  for (char c : text) {
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so that out * 10 + d cannot wrap. With out at 1844674407370955161,
    // a last digit of 5 is accepted and gives the 64-bit maximum, while 6 lowers the limit to
    // 1844674407370955160 and is refused.
    if (out > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return false;
    out = out * 10 + d;
  }
  return true;
}

template <typename T>
Result<T> as_unsigned(const Value& v, std::string_view name) {
  if (v.type != Value::Type::Number || !v.is_integer_literal()) return fail(invalid_type(v, name));
  if (v.text[0] == '-') {
    // `-0` is accepted as zero; `-3` is an integer without an unsigned value, so it fails by value
    // and not by type.
    if (v.text == "-0") return T{0};
    return fail(invalid_value(v, name));
  }
  std::uint64_t n;
  if (!parse_unsigned(v.text, n) || n > std::numeric_limits<T>::max()) {
    // Beyond 64 bits serde reads the number as a float; keep its wording for both cases.
    return fail(invalid_value(v, name));
  }
  return static_cast<T>(n);
}

template <typename T>
Result<T> as_signed(const Value& v, std::string_view name) {
  if (v.type != Value::Type::Number || !v.is_integer_literal()) return fail(invalid_type(v, name));
  const bool neg = v.text[0] == '-';
  std::uint64_t mag;
  if (!parse_unsigned(neg ? v.text.substr(1) : v.text, mag)) return fail(invalid_value(v, name));
  const auto max = static_cast<std::uint64_t>(std::numeric_limits<T>::max());
  if (neg) {
    if (mag > max + 1) return fail(invalid_value(v, name));
    // Subtracting 1 before the negation and again after it avoids forming +2^63, which int64
    // cannot hold: that magnitude becomes -(2^63 - 1) - 1. For `-0`, mag - 1 wraps, the cast gives
    // -1 and the result is 0.
    return static_cast<T>(-static_cast<std::int64_t>(mag - 1) - 1);
  }
  if (mag > max) return fail(invalid_value(v, name));
  return static_cast<T>(mag);
}

}  // namespace

Result<std::uint64_t> as_u64(const Value& v) { return as_unsigned<std::uint64_t>(v, "u64"); }
Result<std::uint16_t> as_u16(const Value& v) { return as_unsigned<std::uint16_t>(v, "u16"); }
Result<std::uint32_t> as_u32(const Value& v) { return as_unsigned<std::uint32_t>(v, "u32"); }
Result<std::int64_t> as_i64(const Value& v) { return as_signed<std::int64_t>(v, "i64"); }
Result<std::int32_t> as_i32(const Value& v) { return as_signed<std::int32_t>(v, "i32"); }

Result<double> as_f64(const Value& v) {
  if (v.type != Value::Type::Number) return fail(invalid_type(v, "f64"));
  errno = 0;
  const double d = std::strtod(v.text.c_str(), nullptr);
  return d;
}

// Takes a pointer so that a record slot can be passed as it is, missing or not.
Result<std::optional<std::string>> as_opt_string(const Value* v) {
  if (v == nullptr || v->is_null()) return std::optional<std::string>();
  if (!v->is_string()) return fail(invalid_type(*v, "a string"));
  return std::optional<std::string>(v->text);
}

Result<std::map<std::string, std::string>> as_string_map(const Value& v) {
  if (!v.is_object()) return fail(invalid_type(v, "a map"));
  std::map<std::string, std::string> out;
  for (std::size_t m = 0; m < v.keys.size(); ++m) {
    if (!v.values[m].is_string()) return fail(invalid_type(v.values[m], "a string"));
    out[v.keys[m]] = v.values[m].text;
  }
  return out;
}

}  // namespace plat::json
