/*
 * Resolves field names against an immutable schema and builds one from entries or JSON.
 * SchemaBuilder collects entries and gives out ids by position; build moves them into a shared
 * Inner and hashes each name, and find_field uses those hashes to skip lookups that cannot match.
 * from_json goes through the same builder, so its duplicate check applies there too.
 */
#include "quarrix/src/schema/schema.hpp"

#include <limits>

#include "platform/json/json_record.hpp"
#include "quarrix/src/schema/prefix_hash.hpp"

namespace quarrix {

using plat::fail;

Schema::Schema() : inner_(std::make_shared<const Inner>()) {}

std::optional<Field> Schema::get_field(std::string_view name) const {
  const auto it = inner_->ids.find(std::string(name));
  if (it == inner_->ids.end()) return std::nullopt;
  return Field(it->second);
}

std::optional<std::pair<Field, std::string>> Schema::find_field(std::string_view text) const {
  if (auto field = get_field(text)) return std::pair<Field, std::string>{*field, std::string()};
  // One pass hashes, for every unescaped '.', the raw text before it and that text with its escapes
  // removed; a name is only compared where a hash is one of the schema's, so a text of many dots
  // costs time in proportion to its length.
  struct Candidate {
    std::size_t dot;
    std::uint64_t raw_hash;
    std::uint64_t unescaped_hash;
    std::size_t unescaped_length;
  };
  std::vector<Candidate> candidates;
  std::string unescaped;
  PrefixHash raw_hash;
  PrefixHash unescaped_hash;
  const auto take = [&](char c) {
    unescaped.push_back(c);
    unescaped_hash.push(static_cast<unsigned char>(c));
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Recorded before the dot is hashed, so both hashes cover just the text in front of it.
    if (c == '.') candidates.push_back({i, raw_hash.value(), unescaped_hash.value(), unescaped.size()});
    raw_hash.push(static_cast<unsigned char>(c));
    if (c != '\\') {
      take(c);
    } else if (i + 1 < text.size()) {
      // The escaped character is consumed here and so never reaches the dot test; the raw hash
      // takes the backslash and the character, the unescaped one only the character.
      raw_hash.push(static_cast<unsigned char>(text[++i]));
      take(text[i]);
    }
  }
  const auto& hashes = inner_->name_hashes;
  // Walking back from the last dot tries the longest prefix first: with fields a and a.b, the text
  // a.b.c gives a.b and path c. Hashes may collide, so get_field still decides.
  for (auto it = candidates.rbegin(); it != candidates.rend(); ++it) {
    std::optional<Field> field;
    if (hashes.contains(it->raw_hash)) field = get_field(text.substr(0, it->dot));
    if (!field && hashes.contains(it->unescaped_hash)) {
      field = get_field(std::string_view(unescaped).substr(0, it->unescaped_length));
    }
    if (field) return std::pair<Field, std::string>{*field, std::string(text.substr(it->dot + 1))};
  }
  return std::nullopt;
}

plat::json::OrderedJson Schema::to_json() const {
  plat::json::OrderedJson out = plat::json::OrderedJson::array();
  for (const FieldEntry& entry : inner_->fields) out.push_back(entry.to_json());
  return out;
}

plat::Result<Schema> Schema::from_json(const plat::json::Value& value) {
  if (!value.is_array()) return fail(plat::json::invalid_type(value, "struct Schema"));
  SchemaBuilder builder;
  for (const plat::json::Value& item : value.items) {
    auto entry = FieldEntry::from_json(item);
    if (!entry) return fail(entry.error());
    auto added = builder.add_field(std::move(*entry));
    // The builder's message gains the position of the entry's end, and the error kind becomes
    // Parse.
    if (!added) return fail(plat::Error(added.error().message() + plat::json::at(item.end), plat::ErrorKind::Parse));
  }
  return std::move(builder).build();
}

bool schema_fields_equal(const Schema& a, const Schema& b) {
  const auto fa = a.fields();
  const auto fb = b.fields();
  if (fa.size() != fb.size()) return false;
  for (std::size_t i = 0; i < fa.size(); ++i) {
    if (!(fa[i] == fb[i])) return false;
  }
  return true;
}

plat::Result<Field> SchemaBuilder::add_field(FieldEntry entry) {
  if (fields_.size() >= std::numeric_limits<std::uint32_t>::max()) {
    return fail("Too many fields in schema", plat::ErrorKind::InvalidInput);
  }
  const auto id = static_cast<std::uint32_t>(fields_.size());
  // The name is registered before entry is moved from; on a duplicate, emplace changes nothing, so
  // both containers stay in step.
  const auto [it, inserted] = ids_.emplace(entry.name(), id);
  if (!inserted) return fail("Field already exists in schema " + entry.name(), plat::ErrorKind::InvalidInput);
  fields_.push_back(std::move(entry));
  return Field(id);
}

Schema SchemaBuilder::build() && {
  auto inner = std::make_shared<Schema::Inner>();
  inner->fields = std::move(fields_);
  inner->ids = std::move(ids_);
  // Reads inner->ids because ids_ has been moved from; a name without its hash here would be
  // missed by the prefix lookups in find_field.
  for (const auto& [name, id] : inner->ids) inner->name_hashes.insert(PrefixHash::of(name));
  fields_.clear();
  ids_.clear();
  return Schema(std::move(inner));
}

}  // namespace quarrix
