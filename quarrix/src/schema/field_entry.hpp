#pragma once
// One field of a schema: its name, its kind and the options record of that kind.

#include <array>
#include <string>
#include <string_view>
#include <variant>

#include "platform/error/error.hpp"
#include "platform/json/json_value.hpp"
#include "platform/json/json_writer.hpp"
#include "quarrix/src/schema/field_options.hpp"

namespace quarrix {

enum class FieldKind { Text, U64, I64, F64, Bool, Date, Facet, Bytes, JsonObject, IpAddr };

// The JSON names of the kinds (the `type` key), in the order of the enumeration.
inline constexpr std::array<std::string_view, 10> kFieldKindNames = {
    "text", "u64", "i64", "f64", "bool", "date", "facet", "bytes", "json_object", "ip_addr"};

std::string_view field_kind_name(FieldKind kind);

// A name is valid when it is not empty and does not begin with "-".
bool is_valid_field_name(std::string_view name);

using FieldOptions = std::variant<TextOptions, NumericOptions, DateOptions, FacetOptions, BytesOptions,
                                  JsonObjectOptions, IpAddrOptions>;

class FieldEntry {
 public:
  // Each refuses an invalid name (InvalidInput).
  static plat::Result<FieldEntry> new_text(std::string name, TextOptions options);
  static plat::Result<FieldEntry> new_u64(std::string name, NumericOptions options);
  static plat::Result<FieldEntry> new_i64(std::string name, NumericOptions options);
  static plat::Result<FieldEntry> new_f64(std::string name, NumericOptions options);
  static plat::Result<FieldEntry> new_bool(std::string name, NumericOptions options);
  static plat::Result<FieldEntry> new_date(std::string name, DateOptions options);
  static plat::Result<FieldEntry> new_facet(std::string name, FacetOptions options);
  static plat::Result<FieldEntry> new_bytes(std::string name, BytesOptions options);
  static plat::Result<FieldEntry> new_json(std::string name, JsonObjectOptions options);
  static plat::Result<FieldEntry> new_ip_addr(std::string name, IpAddrOptions options);

  const std::string& name() const { return name_; }
  FieldKind kind() const { return kind_; }
  const FieldOptions& options() const { return options_; }
  // Text and JSON fields with indexing options, facet fields always, the others by their indexed flag.
  bool is_indexed() const;
  // Text and JSON fields with the fast option on, facet fields always, the others by their fast flag.
  bool is_fast() const;

  // {"name": ..., "type": ..., "options": {...}}
  plat::json::OrderedJson to_json() const;
  static plat::Result<FieldEntry> from_json(const plat::json::Value& value);

  bool operator==(const FieldEntry&) const = default;

 private:
  FieldEntry(std::string name, FieldKind kind, FieldOptions options)
      : name_(std::move(name)), kind_(kind), options_(std::move(options)) {}
  static plat::Result<FieldEntry> make(std::string name, FieldKind kind, FieldOptions options);

  std::string name_;
  FieldKind kind_;
  FieldOptions options_;
};

}  // namespace quarrix
