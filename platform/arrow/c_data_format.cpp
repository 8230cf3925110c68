/*
 * Translates between the layer's types and the format strings of the C Data Interface, and packs
 * and unpacks its key/value metadata. Reading a format takes two stages: parse() knows the types
 * whose data can be imported, and parse_unreadable() takes the ones that can only be named,
 * building a type that keeps the original string. Dictionary types have their own builder because
 * their format string describes only the index. format_of() goes the other way and falls back on
 * the string a type carries, so a type that was only named can still be exported again.
 */
#include "platform/arrow/c_data_format.hpp"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <vector>

namespace plat::arrow::c_format {

std::string format_of(const DataType& type) {
  switch (type.id()) {
    case TypeId::Null: return "n";
    case TypeId::Boolean: return "b";
    case TypeId::Int8: return "c";
    case TypeId::UInt8: return "C";
    case TypeId::Int16: return "s";
    case TypeId::UInt16: return "S";
    case TypeId::Int32: return "i";
    case TypeId::UInt32: return "I";
    case TypeId::Int64: return "l";
    case TypeId::UInt64: return "L";
    case TypeId::Float32: return "f";
    case TypeId::Float64: return "g";
    case TypeId::Utf8: return "u";
    case TypeId::LargeUtf8: return "U";
    case TypeId::Binary: return "z";
    case TypeId::Timestamp: {
      // Indexed by the numeric value of the unit, so the letters must stay in the order of
      // TimeUnit. Microsecond with zone UTC gives "tsu:UTC"; without a zone the colon remains, as
      // "tsu:".
      static constexpr char kUnits[] = {'s', 'm', 'u', 'n'};
      return std::string("ts") + kUnits[static_cast<int>(type.unit())] + ":" + type.timezone().value_or("");
    }
    case TypeId::Struct: return "+s";
    case TypeId::List: return "+l";
    case TypeId::Map: return "+m";
    // Types built by unreadable() have no fixed string here and hand back the format they carry;
    // for a dictionary that is the index format.
    default: return type.c_format();
  }
  return "";
}

// Tries exact matches first, then timestamps, whose zone makes the string open-ended. A failure
// here is not final for the importer, which goes on to parse_unreadable() and reports this error
// only if that does not know the format either.
Result<Parsed> parse(std::string_view format) {
  static constexpr std::pair<std::string_view, TypeId> kSimple[] = {
      {"n", TypeId::Null},    {"b", TypeId::Boolean}, {"c", TypeId::Int8},      {"C", TypeId::UInt8},
      {"s", TypeId::Int16},   {"S", TypeId::UInt16},  {"i", TypeId::Int32},     {"I", TypeId::UInt32},
      {"l", TypeId::Int64},   {"L", TypeId::UInt64},  {"f", TypeId::Float32},   {"g", TypeId::Float64},
      {"u", TypeId::Utf8},    {"U", TypeId::LargeUtf8}, {"z", TypeId::Binary},  {"+s", TypeId::Struct},
      {"+l", TypeId::List},   {"+m", TypeId::Map},
  };
  for (const auto& [text, id] : kSimple) {
    if (format == text) return Parsed{id, TimeUnit::Second, std::nullopt};
  }
  // The size test comes first so that format[2] and format[3] exist. "tss:" is the shortest match
  // and leaves the timezone unset; "tsm:UTC" sets it to "UTC".
  if (format.size() >= 4 && format.substr(0, 2) == "ts" && format[3] == ':') {
    Parsed parsed{TypeId::Timestamp, TimeUnit::Second, std::nullopt};
    switch (format[2]) {
      case 's': parsed.unit = TimeUnit::Second; break;
      case 'm': parsed.unit = TimeUnit::Millisecond; break;
      case 'u': parsed.unit = TimeUnit::Microsecond; break;
      case 'n': parsed.unit = TimeUnit::Nanosecond; break;
      default: return fail("unsupported Arrow C format \"" + std::string(format) + "\"", ErrorKind::Unsupported);
    }
    if (format.size() > 4) parsed.timezone = std::string(format.substr(4));
    return parsed;
  }
  return fail("unsupported Arrow C format \"" + std::string(format) + "\"", ErrorKind::Unsupported);
}

namespace {

Error bad_format(std::string_view format) {
  return Error("invalid Arrow C format \"" + std::string(format) + "\"", ErrorKind::InvalidInput);
}

// A comma-separated list of decimal numbers (possibly empty).
std::optional<std::vector<std::int64_t>> numbers(std::string_view text) {
  std::vector<std::int64_t> out;
  if (text.empty()) return out;
  while (true) {
    const auto comma = text.find(',');
    const std::string_view piece = text.substr(0, comma);
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), value);
    // The whole piece must be one number that fits int64: "10,2" gives 10 and 2, while "1,", "1x"
    // and an overflowing value give nullopt. Negative numbers pass, so callers check the sign
    // where it matters.
    if (piece.empty() || ec != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
    out.push_back(value);
    if (comma == std::string_view::npos) return out;
    text.remove_prefix(comma + 1);
  }
}

std::string list_of(const std::vector<Field>& children) {
  std::string out;
  for (std::size_t i = 0; i < children.size(); ++i) {
    if (i > 0) out += ", ";
    out += children[i].to_string();
  }
  return out;
}

}  // namespace

// Has three outcomes: a type, an error for a known format with bad parameters or children, and a
// null pointer for a format it does not know. Callers must test for the null before using the
// type.
Result<DataTypePtr> parse_unreadable(std::string_view format, std::vector<Field> children) {
  struct Plain {
    std::string_view format;
    TypeId id;
    std::string_view parameters;
  };
  static constexpr Plain kPlain[] = {
      {"e", TypeId::Float16, ""},
      {"tdD", TypeId::Date32, ""},
      {"tdm", TypeId::Date64, ""},
      {"tts", TypeId::Time32, "(Second)"},
      {"ttm", TypeId::Time32, "(Millisecond)"},
      {"ttu", TypeId::Time64, "(Microsecond)"},
      {"ttn", TypeId::Time64, "(Nanosecond)"},
      {"tDs", TypeId::Duration, "(Second)"},
      {"tDm", TypeId::Duration, "(Millisecond)"},
      {"tDu", TypeId::Duration, "(Microsecond)"},
      {"tDn", TypeId::Duration, "(Nanosecond)"},
      {"tiM", TypeId::Interval, "(YearMonth)"},
      {"tiD", TypeId::Interval, "(DayTime)"},
      {"tin", TypeId::Interval, "(MonthDayNano)"},
      {"Z", TypeId::LargeBinary, ""},
      {"vz", TypeId::BinaryView, ""},
      {"vu", TypeId::Utf8View, ""},
  };
  const std::string text(format);
  for (const auto& plain : kPlain) {
    if (format != plain.format) continue;
    if (!children.empty()) return fail(bad_format(format));
    return unreadable(plain.id, std::string(plain.parameters), {}, text);
  }
  auto one_child = [&](TypeId id, std::string suffix) -> Result<DataTypePtr> {
    if (children.size() != 1) return fail(bad_format(format));
    // The text is built before `children` is moved into the type on the next line; swapping the
    // two would read a moved-from vector.
    std::string parameters = "(" + children[0].type()->to_string() + suffix + ")";
    return unreadable(id, std::move(parameters), std::move(children), text);
  };
  if (format == "+L") return one_child(TypeId::LargeList, "");
  if (format == "+vl") return one_child(TypeId::ListView, "");
  if (format == "+vL") return one_child(TypeId::LargeListView, "");
  if (format == "+r") {
    if (children.size() != 2) return fail(bad_format(format));
    std::string parameters =
        "(" + children[0].type()->to_string() + ", " + children[1].type()->to_string() + ")";
    return unreadable(TypeId::RunEndEncoded, std::move(parameters), std::move(children), text);
  }
  if (format.starts_with("+w:")) {
    const auto size = numbers(format.substr(3));
    if (!size || size->size() != 1 || (*size)[0] < 0) return fail(bad_format(format));
    // "+w:16" adds ", 16" after the child's type, and one_child still refuses anything but a
    // single child.
    return one_child(TypeId::FixedSizeList, ", " + std::to_string((*size)[0]));
  }
  if (format.starts_with("w:")) {
    const auto size = numbers(format.substr(2));
    if (!size || size->size() != 1 || (*size)[0] < 0 || !children.empty()) return fail(bad_format(format));
    return unreadable(TypeId::FixedSizeBinary, "(" + std::to_string((*size)[0]) + ")", {}, text);
  }
  if (format.starts_with("d:")) {
    const auto parts = numbers(format.substr(2));
    if (!parts || parts->size() < 2 || parts->size() > 3 || !children.empty()) return fail(bad_format(format));
    // The bit width is optional and defaults to 128: "d:10,2" becomes Decimal128 with "(10, 2)",
    // and "d:10,2,64" becomes Decimal64 with the same parameters. The second number may be
    // negative.
    const std::int64_t bits = parts->size() == 3 ? (*parts)[2] : 128;
    TypeId id;
    switch (bits) {
      case 32: id = TypeId::Decimal32; break;
      case 64: id = TypeId::Decimal64; break;
      case 128: id = TypeId::Decimal128; break;
      case 256: id = TypeId::Decimal256; break;
      default: return fail(bad_format(format));
    }
    return unreadable(id, "(" + std::to_string((*parts)[0]) + ", " + std::to_string((*parts)[1]) + ")", {}, text);
  }
  if (format.starts_with("+ud:") || format.starts_with("+us:")) {
    const auto type_ids = numbers(format.substr(4));
    // One type id is needed per child: "+ud:0,1" goes with exactly two children, and "+us:" with
    // none gives "(Sparse)". The ids themselves survive only in the kept format text.
    if (!type_ids || type_ids->size() != children.size()) return fail(bad_format(format));
    std::string parameters = format[2] == 'd' ? "(Dense" : "(Sparse";
    if (!children.empty()) parameters += ", " + list_of(children);
    parameters += ")";
    return unreadable(TypeId::Union, std::move(parameters), std::move(children), text);
  }
  return DataTypePtr();
}

Result<DataTypePtr> dictionary_type(std::string_view index_format, const DataTypePtr& index_type, Field values) {
  // A null index type means the caller could not parse the index format, so it is refused the same
  // way as a non-integer index.
  if (!index_type || !index_type->is_integer()) return fail(bad_format(index_format));
  std::string parameters = "(" + index_type->to_string() + ", " + values.type()->to_string() + ")";
  // The values field becomes the one child, which fill_schema() later exports as the dictionary,
  // while the index format is kept as the type's own string.
  return unreadable(TypeId::Dictionary, std::move(parameters), {std::move(values)}, std::string(index_format));
}

std::string encode_metadata(const KeyValueMetadata& metadata) {
  if (metadata.empty()) return {};
  std::string out;
  // Appends the integer's bytes as they lie in memory, which yields native byte order. One pair
  // "k" and "v1" takes 4 + 4 + 1 + 4 + 2 = 15 bytes.
  auto put_int = [&out](std::int32_t value) { out.append(reinterpret_cast<const char*>(&value), sizeof value); };
  put_int(static_cast<std::int32_t>(metadata.size()));
  for (const auto& [key, value] : metadata) {
    put_int(static_cast<std::int32_t>(key.size()));
    out += key;
    put_int(static_cast<std::int32_t>(value.size()));
    out += value;
  }
  return out;
}

Result<KeyValueMetadata> decode_metadata(const char* encoded) {
  KeyValueMetadata out;
  if (encoded == nullptr) return out;
  // Reads through memcpy because keys and values are not padded: after a one-byte key the next
  // length starts at byte 9, which is not aligned for an int32. Each call also moves `encoded`
  // forward, so the order of reads must mirror encode_metadata().
  auto get_int = [&encoded]() {
    std::int32_t value;
    std::memcpy(&value, encoded, sizeof value);
    encoded += sizeof value;
    return value;
  };
  const auto count = get_int();
  if (count < 0) return fail("invalid Arrow C metadata: negative pair count", ErrorKind::InvalidInput);
  for (std::int32_t i = 0; i < count; ++i) {
    const auto key_length = get_int();
    // Has to precede the cast to size_t, which would turn a negative length into a huge one.
    if (key_length < 0) return fail("invalid Arrow C metadata: negative key length", ErrorKind::InvalidInput);
    std::string key(encoded, static_cast<std::size_t>(key_length));
    encoded += key_length;
    const auto value_length = get_int();
    if (value_length < 0) return fail("invalid Arrow C metadata: negative value length", ErrorKind::InvalidInput);
    std::string value(encoded, static_cast<std::size_t>(value_length));
    encoded += value_length;
    // Pairs are appended in their encoded order, and repeated keys are all kept.
    out.emplace_back(std::move(key), std::move(value));
  }
  return out;
}

}  // namespace plat::arrow::c_format
