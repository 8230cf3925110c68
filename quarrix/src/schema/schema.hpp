#pragma once
// The schema of an index: its fields in id order and a map from name to id. Built once by a
// `SchemaBuilder`, then read-only and shared by everything that works on the index.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/error/error.hpp"
#include "platform/json/json_value.hpp"
#include "platform/json/json_writer.hpp"
#include "quarrix/src/schema/field_entry.hpp"

namespace quarrix {

// A field's id: its position in the schema, counted from 0.
class Field {
 public:
  constexpr explicit Field(std::uint32_t id) : id_(id) {}
  constexpr std::uint32_t field_id() const { return id_; }
  auto operator<=>(const Field&) const = default;

 private:
  std::uint32_t id_;
};

class Schema {
 public:
  // An empty schema.
  Schema();

  std::size_t num_fields() const { return inner_->fields.size(); }
  // `field` must be one of this schema's ids.
  const FieldEntry& get_field_entry(Field field) const { return inner_->fields.at(field.field_id()); }
  // The id of the field with exactly this name.
  std::optional<Field> get_field(std::string_view name) const;
  // Resolves a user's field text into a field and the JSON path after it: the whole text as a name
  // first, then the longest prefix before an unescaped '.' (raw, then with its escapes removed). The
  // path is returned raw, escapes kept. Time in proportion to the text's length, however many dots.
  std::optional<std::pair<Field, std::string>> find_field(std::string_view text) const;
  std::span<const FieldEntry> fields() const { return inner_->fields; }

  // The JSON array of field entries, in id order.
  plat::json::OrderedJson to_json() const;
  // Reads the array written by `to_json`, with the JSON reader's messages.
  static plat::Result<Schema> from_json(const plat::json::Value& value);

 private:
  friend class SchemaBuilder;
  struct Inner {
    std::vector<FieldEntry> fields;
    std::unordered_map<std::string, std::uint32_t> ids;
    // PrefixHash of every name, so that find_field compares only names that may match.
    std::unordered_set<std::uint64_t> name_hashes;
  };
  explicit Schema(std::shared_ptr<const Inner> inner) : inner_(std::move(inner)) {}

  std::shared_ptr<const Inner> inner_;
};

// Same number of entries and, position by position, the same name, kind and options.
bool schema_fields_equal(const Schema& a, const Schema& b);
inline bool operator==(const Schema& a, const Schema& b) { return schema_fields_equal(a, b); }

class SchemaBuilder {
 public:
  SchemaBuilder() = default;

  // The new field's id; refuses a name the builder already holds (InvalidInput, "Field already exists in
  // schema {name}").
  plat::Result<Field> add_field(FieldEntry entry);
  Schema build() &&;

 private:
  std::vector<FieldEntry> fields_;
  std::unordered_map<std::string, std::uint32_t> ids_;
};

}  // namespace quarrix
