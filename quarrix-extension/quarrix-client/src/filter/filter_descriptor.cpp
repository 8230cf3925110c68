/*
 * Decodes the JSON filter request into typed entries and writes JSON values back as compact text.
 * The text is first parsed into a value tree, then read_descriptor checks the outer members and
 * read_entry turns each filter into a FilterEntry, calling itself for nested ones. The first
 * failure ends the decoding and is passed up unchanged until parse_filter_descriptor wraps it as
 * an invalid argument. Only the shape is checked here: whether a filter type has the members it
 * needs is left to the query builder.
 */
#include "quarrix-extension/quarrix-client/src/filter/filter_descriptor.hpp"

#include <array>

#include "platform/json/json_record.hpp"
#include "platform/json/json_string.hpp"
#include "platform/json/json_variant.hpp"

namespace quarrix::client {

namespace {

using plat::json::Value;

// The accepted type names, and the type each one reads as.
constexpr std::array<std::string_view, 14> kTypeNames = {
    "equal", "not_equal", "greater_than", "greater_than_or_equal", "less_than", "less_than_or_equal", "in",
    "is_null", "is_not_null", "exists", "like_term", "like_all_terms", "like_prefix", "or"};
// Runs parallel to kTypeNames, so both must change together. "is_not_null" at index 8 and "exists"
// at index 9 both read as IsNotNull.
constexpr std::array<FilterType, 14> kTypeOfName = {
    FilterType::Equal,    FilterType::NotEqual,     FilterType::GreaterThan, FilterType::GreaterThanOrEqual,
    FilterType::LessThan, FilterType::LessThanOrEqual, FilterType::In,       FilterType::IsNull,
    FilterType::IsNotNull, FilterType::IsNotNull,   FilterType::LikeTerm,    FilterType::LikeAllTerms,
    FilterType::LikePrefix, FilterType::Or};

// Nested "or" entries deeper than the JSON reader's own limit cannot occur.
plat::Result<FilterEntry> read_entry(const Value& v);

// Folds an explicit JSON null into a missing member, so {"limit":null} leaves the limit unset just
// as {} does.
const Value* present(const Value* v) { return v == nullptr || v->is_null() ? nullptr : v; }

// Elements are taken as they are, nulls and mixed types included; the query builder checks them
// against the field's type.
plat::Result<std::vector<Value>> read_values(const Value& v) {
  if (!v.is_array()) return plat::fail(plat::json::invalid_type(v, "a sequence"));
  return v.items;
}

plat::Result<FilterEntry> read_entry(const Value& v) {
  static constexpr plat::json::FieldSpec kFields[] = {
      {"field", true}, {"type", true}, {"value", false}, {"values", false}, {"filters", false}, {"json_path", false}};
  // An entry written as an array must have all six elements, optional ones included:
  // ["id","is_null"] fails here, while the object form may leave out the last four.
  if (v.is_array() && v.items.size() != std::size(kFields)) {
    return plat::fail(plat::json::invalid_length(v.items.size(), "struct FilterEntry with 6 elements", v.end));
  }
  auto rec = plat::json::Record::read(v, "struct FilterEntry", kFields);
  if (!rec) return plat::fail(std::move(rec.error()));
  FilterEntry entry;
  auto field = plat::json::required(*rec, 0, "field", plat::json::as_string);
  if (!field) return plat::fail(std::move(field.error()));
  entry.field = std::move(*field);
  const Value* type = (*rec)[1];
  if (type == nullptr) return plat::fail(plat::json::missing_field("type", rec->end()));
  auto index = plat::json::read_unit_variant(*type, kTypeNames);
  if (!index) return plat::fail(std::move(index.error()));
  entry.type = kTypeOfName[*index];
  if (const Value* value = present((*rec)[2])) entry.value = *value;
  // An empty array still sets the list. The query builder relies on the difference: an "in"
  // without values is an error, while an "in" with [] on an indexed field matches nothing.
  if (const Value* values = present((*rec)[3])) {
    auto list = read_values(*values);
    if (!list) return plat::fail(std::move(list.error()));
    entry.values = std::move(*list);
  }
  // Nested entries are read whatever the type is, and an "or" without them also decodes; the query
  // builder reports that one.
  if (const Value* filters = present((*rec)[4])) {
    if (!filters->is_array()) return plat::fail(plat::json::invalid_type(*filters, "a sequence"));
    std::vector<FilterEntry> nested;
    for (const Value& item : filters->items) {
      auto child = read_entry(item);
      if (!child) return plat::fail(std::move(child.error()));
      nested.push_back(std::move(*child));
    }
    entry.filters = std::move(nested);
  }
  // Each key must be a string, and one bad key fails the whole request. An empty path stays set,
  // distinct from no path, and the query builder then makes no query from it.
  if (const Value* path = present((*rec)[5])) {
    if (!path->is_array()) return plat::fail(plat::json::invalid_type(*path, "a sequence"));
    std::vector<std::string> keys;
    for (const Value& item : path->items) {
      auto key = plat::json::as_string(item);
      if (!key) return plat::fail(std::move(key.error()));
      keys.push_back(std::move(*key));
    }
    entry.json_path = std::move(keys);
  }
  return entry;
}

plat::Result<FilterDescriptor> read_descriptor(std::string_view request) {
  auto parsed = plat::json::parse(request);
  if (!parsed) return plat::fail(std::move(parsed.error()));
  static constexpr plat::json::FieldSpec kFields[] = {{"filters", true}, {"limit", false}, {"count_only", false}};
  auto rec = plat::json::Record::read(*parsed, "struct FilterDescriptor", kFields);
  if (!rec) return plat::fail(std::move(rec.error()));
  FilterDescriptor out;
  const Value* filters = (*rec)[0];
  if (!filters->is_array()) return plat::fail(plat::json::invalid_type(*filters, "a sequence"));
  for (const Value& item : filters->items) {
    auto entry = read_entry(item);
    if (!entry) return plat::fail(std::move(entry.error()));
    out.filters.push_back(std::move(*entry));
  }
  if (const Value* limit = present((*rec)[1])) {
    auto n = plat::json::as_u64(*limit);
    if (!n) return plat::fail(std::move(n.error()));
    out.limit = *n;
  }
  // An absent flag stays unset instead of becoming false, so a reader can tell the two apart.
  if (const Value* count_only = present((*rec)[2])) {
    auto b = plat::json::as_bool(*count_only);
    if (!b) return plat::fail(std::move(b.error()));
    out.count_only = *b;
  }
  return out;
}

// Appends to one shared string while walking the tree, with no spaces: {"a": [1.50, null]} becomes
// {"a":[1.50,null]}. Numbers are copied from their source text, so 1.50 does not turn into 1.5 and
// large integers lose no digits.
void append_compact(std::string& out, const Value& v) {
  switch (v.type) {
    case Value::Type::Null: out += "null"; break;
    case Value::Type::Bool: out += v.boolean ? "true" : "false"; break;
    case Value::Type::Number: out += v.text; break;
    case Value::Type::String: plat::json::append_quoted(out, v.text); break;
    case Value::Type::Array:
      out += '[';
      for (std::size_t i = 0; i < v.items.size(); ++i) {
        if (i > 0) out += ',';
        append_compact(out, v.items[i]);
      }
      out += ']';
      break;
    case Value::Type::Object:
      out += '{';
      // keys[i] belongs to values[i], and members come out in the order they are held, without
      // sorting.
      for (std::size_t i = 0; i < v.keys.size(); ++i) {
        if (i > 0) out += ',';
        plat::json::append_quoted(out, v.keys[i]);
        out += ':';
        append_compact(out, v.values[i]);
      }
      out += '}';
      break;
  }
}

}  // namespace

// These names go into error messages and differ from the request's spelling: "not_equal" is
// reported as "NotEqual".
const char* filter_type_name(FilterType type) {
  switch (type) {
    case FilterType::Equal: return "Equal";
    case FilterType::NotEqual: return "NotEqual";
    case FilterType::GreaterThan: return "GreaterThan";
    case FilterType::GreaterThanOrEqual: return "GreaterThanOrEqual";
    case FilterType::LessThan: return "LessThan";
    case FilterType::LessThanOrEqual: return "LessThanOrEqual";
    case FilterType::In: return "In";
    case FilterType::IsNull: return "IsNull";
    case FilterType::IsNotNull: return "IsNotNull";
    case FilterType::LikeTerm: return "LikeTerm";
    case FilterType::LikeAllTerms: return "LikeAllTerms";
    case FilterType::LikePrefix: return "LikePrefix";
    case FilterType::Or: return "Or";
  }
  // Reached only by a value outside the enumerators. A new enumerator needs a case above, or
  // messages show an empty name.
  return "";
}

// build_filter_query uses this to pick the entries whose lower and upper bounds it joins into one
// range per field.
bool is_range_type(FilterType type) {
  return type == FilterType::GreaterThan || type == FilterType::GreaterThanOrEqual || type == FilterType::LessThan ||
         type == FilterType::LessThanOrEqual;
}

// Malformed JSON and well-formed JSON of the wrong shape come back as the same kind of error, told
// apart only by the message after the prefix.
Result<FilterDescriptor> parse_filter_descriptor(std::string_view request) {
  auto descriptor = read_descriptor(request);
  if (!descriptor) return fail(QuarrixError::invalid_argument("invalid filter JSON: " + descriptor.error().message()));
  return std::move(*descriptor);
}

std::string compact_json(const plat::json::Value& value) {
  std::string out;
  append_compact(out, value);
  return out;
}

}  // namespace quarrix::client
