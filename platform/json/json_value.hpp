#pragma once
// A strict JSON reader (RFC 8259) that keeps every object member in order, duplicates included, and
// the position of every value, so that record readers can refuse duplicates and report places.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.hpp"

namespace plat::json {

// 1-based line and column of a character of the input.
struct Position {
  std::uint32_t line = 1;
  std::uint32_t column = 0;
};

// " at line L column C"
std::string at(Position pos);

class Value {
 public:
  enum class Type { Null, Bool, Number, String, Array, Object };

  Type type = Type::Null;
  // Position of the value's last character.
  Position end;
  bool boolean = false;
  // The decoded text of a string, or the literal text of a number.
  std::string text;
  // Array elements.
  std::vector<Value> items;
  // Object members, in input order, duplicates kept.
  std::vector<std::string> keys;
  std::vector<Position> key_ends;
  std::vector<Value> values;

  bool is_null() const { return type == Type::Null; }
  bool is_object() const { return type == Type::Object; }
  bool is_array() const { return type == Type::Array; }
  bool is_string() const { return type == Type::String; }
  // For a number: true when written without fraction and exponent.
  bool is_integer_literal() const;

  // The last member named `key`, or nullptr.
  const Value* find(std::string_view key) const;
  // For an object: the first key that names a member already named before it, or nullptr (this
  // object's own members; nested values are not looked at).
  const std::string* repeated_key() const;
};

struct ParseOptions {
  // Arrays and objects nested this deep are refused.
  int max_depth = 128;
};

// Parses one JSON document: optional white space, one value, optional white space, end of input.
Result<Value> parse(std::string_view text, ParseOptions options = {});

}  // namespace plat::json
