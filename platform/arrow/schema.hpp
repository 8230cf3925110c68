#pragma once
// An Arrow schema: ordered fields plus schema-level metadata, shared through `SchemaPtr`.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/arrow/data_type.hpp"

namespace plat::arrow {

class Schema {
 public:
  explicit Schema(std::vector<Field> fields, KeyValueMetadata metadata = {})
      : fields_(std::move(fields)), metadata_(std::move(metadata)) {}

  const std::vector<Field>& fields() const { return fields_; }
  const Field& field(std::size_t i) const { return fields_.at(i); }
  std::size_t num_fields() const { return fields_.size(); }
  const KeyValueMetadata& metadata() const { return metadata_; }

  // Index of the first field named `name`.
  std::optional<std::size_t> field_index(std::string_view name) const;

  bool equals(const Schema& other, bool check_metadata = true) const;
  friend bool operator==(const Schema& a, const Schema& b) { return a.equals(b); }

  // One field per line ("name: Type").
  std::string to_string() const;

 private:
  std::vector<Field> fields_;
  KeyValueMetadata metadata_;
};

using SchemaPtr = std::shared_ptr<const Schema>;

inline SchemaPtr make_schema(std::vector<Field> fields, KeyValueMetadata metadata = {}) {
  return std::make_shared<const Schema>(std::move(fields), std::move(metadata));
}

}  // namespace plat::arrow
