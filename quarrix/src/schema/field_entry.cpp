/*
 * Builds, inspects and serialises schema field entries. Every construction, from typed factories
 * or from JSON, goes through make(), which checks the name before calling the private constructor.
 * The options live in a variant, so the queries and to_json() visit whichever record is held.
 * from_json() works in the other direction: it reads the kind first, because the kind decides
 * which options reader runs.
 */
#include "quarrix/src/schema/field_entry.hpp"

#include <type_traits>
#include <variant>

#include "platform/json/json_record.hpp"
#include "platform/json/json_variant.hpp"
#include "quarrix/src/schema/field_options_json.hpp"

namespace quarrix {

bool FieldEntry::is_indexed() const {
  return std::visit(
      [](const auto& o) -> bool {
        using T = std::decay_t<decltype(o)>;
        // The branches are chosen at compile time, so each options type needs only the member its
        // own branch names; text and JSON options have no indexed flag, and the presence of their
        // indexing record answers instead.
        if constexpr (std::is_same_v<T, TextOptions> || std::is_same_v<T, JsonObjectOptions>) {
          return o.indexing.has_value();
        } else if constexpr (std::is_same_v<T, FacetOptions>) {
          return true;
        } else {
          return o.indexed;
        }
      },
      options_);
}

bool FieldEntry::is_fast() const {
  return std::visit(
      [](const auto& o) -> bool {
        using T = std::decay_t<decltype(o)>;
        // Facet options have no fast member, so they must be caught before the branches that read
        // it.
        if constexpr (std::is_same_v<T, FacetOptions>) {
          // Text and JSON options hold a FastFieldTextOptions, which has is_fast(); the remaining
          // types hold a plain bool and fall through to the last branch.
          return true;
        } else if constexpr (requires { o.fast.is_fast(); }) {
          return o.fast.is_fast();
        } else {
          return o.fast;
        }
      },
      options_);
}

using plat::fail;
using plat::json::OrderedJson;
using plat::json::Value;

// The enumerator's value is the index into the table, so a kind added without a name would read
// past its end.
std::string_view field_kind_name(FieldKind kind) { return kFieldKindNames[static_cast<std::size_t>(kind)]; }

bool is_valid_field_name(std::string_view name) { return !name.empty() && name.front() != '-'; }

// Checks the name only. That the options record fits the kind is up to the callers: the typed
// factories fix the pair, and read_options() picks the record from the kind.
plat::Result<FieldEntry> FieldEntry::make(std::string name, FieldKind kind, FieldOptions options) {
  if (!is_valid_field_name(name)) {
    return fail("Invalid field name: \"" + name + "\" (a field name must not be empty nor begin with \"-\")",
                plat::ErrorKind::InvalidInput);
  }
  return FieldEntry(std::move(name), kind, std::move(options));
}

plat::Result<FieldEntry> FieldEntry::new_text(std::string name, TextOptions options) {
  return make(std::move(name), FieldKind::Text, std::move(options));
}
// The four numeric kinds share NumericOptions, so the variant alone cannot tell them apart and the
// kind has to be stored beside it.
plat::Result<FieldEntry> FieldEntry::new_u64(std::string name, NumericOptions options) {
  return make(std::move(name), FieldKind::U64, options);
}
plat::Result<FieldEntry> FieldEntry::new_i64(std::string name, NumericOptions options) {
  return make(std::move(name), FieldKind::I64, options);
}
plat::Result<FieldEntry> FieldEntry::new_f64(std::string name, NumericOptions options) {
  return make(std::move(name), FieldKind::F64, options);
}
plat::Result<FieldEntry> FieldEntry::new_bool(std::string name, NumericOptions options) {
  return make(std::move(name), FieldKind::Bool, options);
}
plat::Result<FieldEntry> FieldEntry::new_date(std::string name, DateOptions options) {
  return make(std::move(name), FieldKind::Date, options);
}
plat::Result<FieldEntry> FieldEntry::new_facet(std::string name, FacetOptions options) {
  return make(std::move(name), FieldKind::Facet, options);
}
plat::Result<FieldEntry> FieldEntry::new_bytes(std::string name, BytesOptions options) {
  return make(std::move(name), FieldKind::Bytes, options);
}
plat::Result<FieldEntry> FieldEntry::new_json(std::string name, JsonObjectOptions options) {
  return make(std::move(name), FieldKind::JsonObject, std::move(options));
}
plat::Result<FieldEntry> FieldEntry::new_ip_addr(std::string name, IpAddrOptions options) {
  return make(std::move(name), FieldKind::IpAddr, options);
}

namespace {

// Joins several lambdas into one visitor with an overload per options type; an alternative of
// FieldOptions without a matching lambda does not compile.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

}  // namespace

OrderedJson FieldEntry::to_json() const {
  OrderedJson out = OrderedJson::object();
  out["name"] = name_;
  out["type"] = field_kind_name(kind_);
  // std::visit needs one common return type, so each of these writers must return OrderedJson.
  out["options"] = std::visit(Overloaded{
                                  [](const TextOptions& o) { return text_options_to_json(o); },
                                  [](const NumericOptions& o) { return numeric_options_to_json(o); },
                                  [](const DateOptions& o) { return date_options_to_json(o); },
                                  [](const FacetOptions& o) { return facet_options_to_json(o); },
                                  [](const BytesOptions& o) { return bytes_options_to_json(o); },
                                  [](const JsonObjectOptions& o) { return json_object_options_to_json(o); },
                                  [](const IpAddrOptions& o) { return ip_addr_options_to_json(o); },
                              },
                              options_);
  return out;
}

namespace {

// The kind alone selects the reader; the shape of the value is not used to guess it.
plat::Result<FieldOptions> read_options(FieldKind kind, const Value& v) {
  auto wrap = [](auto result) -> plat::Result<FieldOptions> {
    if (!result) return fail(result.error());
    return FieldOptions(std::move(*result));
  };
  // For readers that return an intermediate record: resolve() fills in omitted field norms from
  // indexed, so indexed true with no fieldnorms becomes fieldnorms true.
  auto resolved = [](auto result) -> plat::Result<FieldOptions> {
    if (!result) return fail(result.error());
    return FieldOptions(result->resolve());
  };
  switch (kind) {
    case FieldKind::Text: return wrap(read_text_options(v));
    case FieldKind::U64:
    case FieldKind::I64:
    case FieldKind::F64:
    case FieldKind::Bool: return resolved(read_numeric_options(v));
    case FieldKind::Date: return wrap(read_date_options(v));
    case FieldKind::Facet: return wrap(read_facet_options(v));
    case FieldKind::Bytes: return resolved(read_bytes_options(v));
    case FieldKind::JsonObject: return wrap(read_json_object_options(v));
    case FieldKind::IpAddr: return wrap(read_ip_addr_options(v));
  }
  // Each enumerator returns above, so only a value outside the enumeration gets here.
  return fail("unreachable field kind", plat::ErrorKind::Other);
}

}  // namespace

plat::Result<FieldEntry> FieldEntry::from_json(const Value& value) {
  // Field entries have no array form.
  if (!value.is_object()) return fail(plat::json::invalid_type(value, "struct FieldEntry"));
  // The order here fixes the slot numbers used below, and true marks a member as required, which
  // is why the slots are dereferenced without a null test.
  static constexpr plat::json::FieldSpec kFields[] = {{"name", true}, {"type", true}, {"options", true}};
  auto rec = plat::json::Record::read(value, "struct FieldEntry", kFields);
  if (!rec) return fail(rec.error());
  auto name = plat::json::as_string(*(*rec)[0]);
  if (!name) return fail(name.error());
  auto kind_index = plat::json::read_unit_variant(*(*rec)[1], kFieldKindNames);
  if (!kind_index) return fail(kind_index.error());
  // Valid because the names stand in enumerator order: "date" is at index 5, the value of
  // FieldKind::Date.
  const auto kind = static_cast<FieldKind>(*kind_index);
  auto options = read_options(kind, *(*rec)[2]);
  if (!options) return fail(options.error());
  // The name is validated last, so a fault in the kind or the options is reported ahead of an
  // invalid name.
  auto entry = make(std::move(*name), kind, std::move(*options));
  if (!entry) {
    // make() knows nothing of the JSON text, so its message gains the position of the name value
    // here, and the error kind changes from InvalidInput to Parse.
    return fail(plat::Error(entry.error().message() + plat::json::at((*rec)[0]->end), plat::ErrorKind::Parse));
  }
  return entry;
}

}  // namespace quarrix
