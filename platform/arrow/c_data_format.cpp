#include "platform/arrow/c_data_format.hpp"

#include <cstdint>
#include <cstring>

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
      static constexpr char kUnits[] = {'s', 'm', 'u', 'n'};
      return std::string("ts") + kUnits[static_cast<int>(type.unit())] + ":" + type.timezone().value_or("");
    }
    case TypeId::Struct: return "+s";
    case TypeId::List: return "+l";
    case TypeId::Map: return "+m";
  }
  return "";
}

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

std::string encode_metadata(const KeyValueMetadata& metadata) {
  if (metadata.empty()) return {};
  std::string out;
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
    if (key_length < 0) return fail("invalid Arrow C metadata: negative key length", ErrorKind::InvalidInput);
    std::string key(encoded, static_cast<std::size_t>(key_length));
    encoded += key_length;
    const auto value_length = get_int();
    if (value_length < 0) return fail("invalid Arrow C metadata: negative value length", ErrorKind::InvalidInput);
    std::string value(encoded, static_cast<std::size_t>(value_length));
    encoded += value_length;
    out.emplace_back(std::move(key), std::move(value));
  }
  return out;
}

}  // namespace plat::arrow::c_format
