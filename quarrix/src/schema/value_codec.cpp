/*
 * Converts values to and from a compact byte form in which a code byte names the kind and the
 * payload follows. For reading, read_value_kind takes the code and decode_at_depth the payload,
 * calling itself through decode_nested for the contents of arrays and objects. They share one
 * ByteReader, whose rest shrinks as bytes are used, so the calls must follow the order of the
 * bytes. encode_at_depth writes the same layout, and its code numbers must match the table in
 * read_value_kind. Both directions limit nesting to kMaxValueDepth.
 */
#include "quarrix/src/schema/value_codec.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string_view>

#include "platform/json/json_value.hpp"
#include "quarrix/common/vint.hpp"
#include "quarrix/src/schema/pre_tokenized_json.hpp"

namespace quarrix {

IoResult<std::uint8_t> ByteReader::read_u8() {
  if (rest.empty()) return io_fail(IoError::unexpected_eof());
  const std::uint8_t b = rest[0];
  rest = rest.subspan(1);
  return b;
}

// Returns a view into the input, not a copy, so it is valid only as long as the input bytes are.
// The size is checked first because taking more than a span holds is undefined; on failure rest
// does not move.
IoResult<std::span<const std::uint8_t>> ByteReader::read_exact(std::size_t n) {
  if (rest.size() < n) return io_fail(IoError::unexpected_eof());
  auto out = rest.first(n);
  rest = rest.subspan(n);
  return out;
}

IoResult<std::uint64_t> ByteReader::read_u64_le() {
  auto bytes = read_exact(8);
  if (!bytes) return io_fail(bytes.error());
  std::uint64_t v = 0;
  // Starts with the last byte, the most significant one, so the result does not depend on the byte
  // order of the machine: 5 followed by seven zeros gives 5.
  for (int i = 7; i >= 0; --i) v = (v << 8) | (*bytes)[static_cast<std::size_t>(i)];
  return v;
}

IoResult<std::uint64_t> ByteReader::read_vint() { return vint_read_u64(rest); }

// Maps a double to a word whose unsigned order is the order of the floats. Non-negative values get
// the top bit set and so lie above all negative ones. Negative values have all bits inverted,
// since a larger magnitude must give a smaller word.
std::uint64_t f64_to_stored_word(double value) {
  const auto bits = std::bit_cast<std::uint64_t>(value);
  constexpr std::uint64_t kTop = 1ULL << 63;
  return (bits & kTop) ? ~bits : (bits | kTop);
}

// Undoes f64_to_stored_word. There a set top bit stands for a non-negative value, so that bit is
// cleared; any other word is inverted back.
double f64_from_stored_word(std::uint64_t word) {
  constexpr std::uint64_t kTop = 1ULL << 63;
  return std::bit_cast<double>((word & kTop) ? (word & ~kTop) : ~word);
}

namespace {

DeserializeError corrupted(IoError e) { return DeserializeError::corrupted_value(share(std::move(e))); }
// Lets a reader failure be returned directly from the functions below, whatever value type their
// DecodeResult carries.
tl::unexpected<DeserializeError> fail_io(IoError e) { return tl::unexpected<DeserializeError>(corrupted(std::move(e))); }

// Takes the sequence length and the first bits from the lead byte, then adds six bits per
// following byte: 0xc3 0xa9 gives 3, then (3 << 6) | 0x29 = 0xe9.
bool valid_utf8(std::span<const std::uint8_t> s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const std::uint8_t c = s[i];
    std::size_t n = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // i + n is the index of the sequence's last byte, so a character cut off by the end of the
    // text is refused before it is read.
    if (i + n >= s.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    // Refuses code points written with more bytes than they need (0xc0 0x80 would be 0), values
    // above 0x10FFFF, and the surrogate range, which UTF-8 does not allow.
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += n + 1;
  }
  return true;
}

// A count read from the data: every element needs at least one byte, so a count above the bytes that
// remain cannot be right.
IoResult<std::uint64_t> read_count(ByteReader& reader) {
  auto n = reader.read_vint();
  if (!n) return n;
  // Callers reserve memory from this count, so it must be limited before they do.
  if (*n > reader.rest.size()) return io_fail(IoError::unexpected_eof());
  return n;
}

// Declared early because decode_nested and decode_at_depth call each other.
DecodeResult<OwnedValue> decode_at_depth(ByteReader& reader, const ValueHeader& header, int depth);

// Reads one child with its own code byte. The version is passed down because dates inside
// containers depend on it too.
DecodeResult<OwnedValue> decode_nested(ByteReader& reader, std::uint8_t version, int depth) {
  auto header = read_value_kind(reader, version);
  if (!header) return tl::unexpected(header.error());
  return decode_at_depth(reader, *header, depth);
}

// The legacy object form: one JSON object read straight from the stream; the reader stops right after
// its closing brace.
DecodeResult<OwnedValue> decode_json_object(ByteReader& reader) {
  std::size_t i = 0;
  const auto& s = reader.rest;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  const std::size_t begin = i;
  if (i >= s.size() || s[i] != '{') {
    return tl::unexpected(DeserializeError::custom(i >= s.size() ? "EOF while parsing a value at line 1 column 0"
                                                                 : "expected `{` at line 1 column 1"));
  }
  // Find the end of the object: braces and brackets outside strings.
  int depth = 0;
  // Braces inside strings must not count: in {"a":"}"} the first closing brace is text. The
  // escaped flag does the same for a quote after a backslash.
  bool in_string = false;
  bool escaped = false;
  std::size_t end = 0;
  for (; i < s.size(); ++i) {
    const std::uint8_t c = s[i];
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      // Objects and arrays share one depth count, and the limit is applied before the JSON parser
      // sees the text.
      if (++depth > kMaxValueDepth) {
        return tl::unexpected(DeserializeError::custom("recursion limit exceeded"));
      }
    } else if (c == '}' || c == ']') {
      // The kind of bracket is not compared here; text such as "{]" ends the scan and is then
      // refused by the parser.
      if (--depth == 0) {
        end = i + 1;
        break;
      }
    }
  }
  // A found end is at least 2, so 0 can stand for an object that never closes.
  if (end == 0) return tl::unexpected(DeserializeError::custom("EOF while parsing an object"));
  std::string_view text(reinterpret_cast<const char*>(s.data() + begin), end - begin);
  auto parsed = plat::json::parse(text);
  if (!parsed) return tl::unexpected(DeserializeError::custom(parsed.error().message()));
  if (!parsed->is_object()) return tl::unexpected(DeserializeError::custom("expected a JSON object"));
  // Moves the reader only after the parse has succeeded. s refers to reader.rest itself, so
  // offsets into s are no longer valid after this line.
  reader.rest = s.subspan(end);
  // from_json orders the members by key and keeps the last of a repeated key.
  return OwnedValue::from_json(*parsed);
}

DecodeResult<OwnedValue> decode_at_depth(ByteReader& reader, const ValueHeader& header, int depth) {
  using K = DocumentValueType;
  switch (header.kind) {
    case K::Null:
      return OwnedValue();
    case K::String: {
      auto t = read_stored_text(reader);
      if (!t) return fail_io(t.error());
      return OwnedValue(std::move(*t));
    }
    case K::Facet: {
      auto t = read_stored_text(reader);
      if (!t) return fail_io(t.error());
      return OwnedValue(Facet::from_encoded(std::move(*t)));
    }
    case K::PreTokStr: {
      auto t = read_stored_text(reader);
      if (!t) return fail_io(t.error());
      auto p = pre_tokenized_from_json(*t);
      if (!p) return fail_io(IoError::other("Failed to parse string data as PreTokenizedString."));
      return OwnedValue(std::move(*p));
    }
    case K::U64: {
      auto v = reader.read_u64_le();
      if (!v) return fail_io(v.error());
      return OwnedValue(*v);
    }
    case K::I64: {
      auto v = reader.read_u64_le();
      if (!v) return fail_io(v.error());
      return OwnedValue(static_cast<std::int64_t>(*v));
    }
    case K::F64: {
      auto v = reader.read_u64_le();
      if (!v) return fail_io(v.error());
      return OwnedValue(f64_from_stored_word(*v));
    }
    case K::DateTime: {
      auto v = reader.read_u64_le();
      if (!v) return fail_io(v.error());
      const auto t = static_cast<std::int64_t>(*v);
      // Version 1 stores microseconds; the product wraps like the stored word would.
      if (header.store_version == 1) {
        // Multiplies as unsigned because signed overflow is undefined in C++. A stored 5 becomes
        // 5000 ns.
        return OwnedValue(DateTime{static_cast<std::int64_t>(static_cast<std::uint64_t>(t) * 1000U)});
      }
      return OwnedValue(DateTime{t});
    }
    case K::Bytes: {
      auto n = reader.read_vint();
      if (!n) return fail_io(n.error());
      // No count check is needed before this: read_exact compares the length with the bytes left
      // before anything is copied.
      auto b = reader.read_exact(*n);
      if (!b) return fail_io(b.error());
      return OwnedValue(Bytes{{b->begin(), b->end()}});
    }
    case K::IpAddr: {
      auto b = reader.read_exact(16);
      if (!b) return fail_io(b.error());
      IpAddr ip;
      // Addresses are stored last octet first, so stored byte 0 is octet 15.
      for (std::size_t k = 0; k < 16; ++k) ip.octets[k] = (*b)[15 - k];
      return OwnedValue(ip);
    }
    case K::Bool: {
      auto b = reader.read_u8();
      if (!b) return fail_io(b.error());
      // Only 0 and 1 are ever written, so any other byte means damaged data and is not taken as
      // true.
      if (*b > 1) return fail_io(IoError::invalid_data("invalid bool value on deserialization, data corrupted"));
      return OwnedValue(*b == 1);
    }
    case K::Array: {
      // The outermost container has depth 0, so kMaxValueDepth containers may be nested, and a
      // plain value inside the innermost one is still accepted.
      if (depth >= kMaxValueDepth) return fail_io(IoError::invalid_data("document value nested too deep"));
      auto n = read_count(reader);
      if (!n) return fail_io(n.error());
      OwnedArray items;
      items.reserve(*n);
      for (std::uint64_t k = 0; k < *n; ++k) {
        // Items carry their own codes, so one array may mix kinds. The first failing item ends the
        // whole array.
        auto item = decode_nested(reader, header.store_version, depth + 1);
        if (!item) return item;
        items.push_back(std::move(*item));
      }
      return OwnedValue(std::move(items));
    }
    case K::Object: {
      if (depth >= kMaxValueDepth) return fail_io(IoError::invalid_data("document value nested too deep"));
      auto n = read_count(reader);
      if (!n) return fail_io(n.error());
      // The count covers keys and values, so two entries are stored as 4 and an odd count leaves a
      // key without its value.
      if (*n % 2 != 0) {
        return tl::unexpected(DeserializeError::custom(
            "Deserializer should not be empty as it is not marked as complete, this is a bug"));
      }
      OwnedObject entries;
      entries.reserve(*n / 2);
      for (std::uint64_t k = 0; k < *n / 2; ++k) {
        // Keys are stored with a code byte like other values, and it has to be consumed and
        // checked before the text.
        auto key_header = read_value_kind(reader, header.store_version);
        if (!key_header) return tl::unexpected(key_header.error());
        if (key_header->kind != K::String) {
          return tl::unexpected(DeserializeError::type_mismatch(K::String, key_header->kind));
        }
        auto key = read_stored_text(reader);
        if (!key) return fail_io(key.error());
        auto value = decode_nested(reader, header.store_version, depth + 1);
        if (!value) return value;
        // Entries are appended in stored order and repeated keys are kept, unlike in the JSON
        // object form.
        entries.emplace_back(std::move(*key), std::move(*value));
      }
      return OwnedValue(std::move(entries));
    }
    case K::JSONObject:
      return decode_json_object(reader);
  }
  return tl::unexpected(DeserializeError::unsupported_type(header.kind));
}

// Low byte first, the order read_u64_le expects.
void put_u64(std::vector<std::uint8_t>& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// The length is in bytes, not characters: code 0 with "abc" becomes 0, 0x83, 'a', 'b', 'c'.
void put_text(std::vector<std::uint8_t>& out, std::uint8_t code, std::string_view text) {
  out.push_back(code);
  vint_write_u64(text.size(), out);
  out.insert(out.end(), text.begin(), text.end());
}

// Appends one value to out, with depth counted as in the decoder. On failure the bytes already
// written stay in out, so the caller has to discard them.
IoStatus encode_at_depth(std::vector<std::uint8_t>& out, const OwnedValue& value, int depth, bool pre_tokenized_as_null) {
  const auto& v = value.variant();
  if (std::holds_alternative<NullValue>(v)) {
    out.push_back(11);
  } else if (const auto* s = std::get_if<std::string>(&v)) {
    put_text(out, 0, *s);
  } else if (const auto* u = std::get_if<std::uint64_t>(&v)) {
    out.push_back(1);
    put_u64(out, *u);
  } else if (const auto* i = std::get_if<std::int64_t>(&v)) {
    out.push_back(2);
    // The cast keeps the bit pattern, so -1 is written as eight 0xff bytes and the decoder's cast
    // turns it back into -1.
    put_u64(out, static_cast<std::uint64_t>(*i));
  } else if (const auto* f = std::get_if<double>(&v)) {
    out.push_back(6);
    put_u64(out, f64_to_stored_word(*f));
  } else if (const auto* d = std::get_if<DateTime>(&v)) {
    out.push_back(5);
    // Written as nanoseconds without scaling, so these bytes must not be read as store version 1,
    // which would multiply them by 1000.
    put_u64(out, static_cast<std::uint64_t>(d->timestamp_nanos));
  } else if (const auto* fc = std::get_if<Facet>(&v)) {
    put_text(out, 3, fc->encoded_str());
  } else if (const auto* b = std::get_if<Bytes>(&v)) {
    out.push_back(4);
    vint_write_u64(b->data.size(), out);
    out.insert(out.end(), b->data.begin(), b->data.end());
  } else if (const auto* ip = std::get_if<IpAddr>(&v)) {
    out.push_back(10);
    for (std::size_t k = 0; k < 16; ++k) out.push_back(ip->octets[15 - k]);
  } else if (const auto* bo = std::get_if<bool>(&v)) {
    out.push_back(9);
    out.push_back(*bo ? 1 : 0);
  } else if (const auto* p = std::get_if<PreTokenizedString>(&v)) {
    // Decided before anything is written. A null takes the text's place, as leaving it out would
    // make the count of the enclosing array or object wrong.
    if (pre_tokenized_as_null) {
      out.push_back(11);
      return {};
    }
    out.push_back(7);
    // The code 0 that put_text writes also serves as the extension byte that read_value_kind
    // expects after code 7; the length and the JSON follow it.
    put_text(out, 0, pre_tokenized_to_json(*p));
  } else if (const auto* a = std::get_if<OwnedArray>(&v)) {
    // Checked before the code is written, with the same bound as in decode_at_depth, so that what
    // is written can be read back.
    if (depth >= kMaxValueDepth) return io_fail(IoError::other("document value nested too deep"));
    out.push_back(12);
    vint_write_u64(a->size(), out);
    for (const auto& item : *a) {
      if (auto st = encode_at_depth(out, item, depth + 1, pre_tokenized_as_null); !st) return st;
    }
  } else if (const auto* o = std::get_if<OwnedObject>(&v)) {
    if (depth >= kMaxValueDepth) return io_fail(IoError::other("document value nested too deep"));
    out.push_back(13);
    // Doubled because the decoder expects keys and values to be counted separately.
    vint_write_u64(o->size() * 2, out);
    for (const auto& [key, item] : *o) {
      put_text(out, 0, key);
      if (auto st = encode_at_depth(out, item, depth + 1, pre_tokenized_as_null); !st) return st;
    }
  }
  return {};
}

}  // namespace

IoResult<std::string> read_stored_text(ByteReader& reader) {
  auto n = reader.read_vint();
  if (!n) return io_fail(n.error());
  // A length beyond the bytes left is a cut-off value, not a shorter text.
  auto bytes = reader.read_exact(*n);
  if (!bytes) return io_fail(bytes.error());
  // Checked before the string is built, so the texts, facets and object keys decoded through here
  // are valid UTF-8. The reader has already passed the bytes when this fails.
  if (!valid_utf8(*bytes)) return io_fail(IoError::invalid_data("stream did not contain valid UTF-8"));
  // From a pointer and a length: one block copy, not a copy byte by byte through the span's iterators.
  return std::string(reinterpret_cast<const char*>(bytes->data()), bytes->size());
}

DecodeResult<ValueHeader> read_value_kind(ByteReader& reader, std::uint8_t store_version) {
  using K = DocumentValueType;
  auto code = reader.read_u8();
  if (!code) return fail_io(code.error());
  // The position in the table is the stored code: 0 is String, 5 is DateTime, 13 is Object.
  // Reordering it would change the meaning of data already stored.
  static constexpr K kByCode[] = {K::String, K::U64,      K::I64,  K::Facet,  K::Bytes, K::DateTime, K::F64,
                                  K::PreTokStr, K::JSONObject, K::Bool, K::IpAddr, K::Null,  K::Array,    K::Object};
  // The table has 14 entries, so this check also keeps the index below in range.
  if (*code > 13) {
    return fail_io(IoError::invalid_data("No field type is associated with code " + std::to_string(*code)));
  }
  // Code 7 is followed by a second byte. It must be consumed here, because decode_at_depth expects
  // the reader to stand at the text length.
  if (*code == 7) {
    auto ext = reader.read_u8();
    if (!ext) return fail_io(ext.error());
    if (*ext != 0) {
      return fail_io(IoError::invalid_data("No extended field type is associated with code " + std::to_string(*ext)));
    }
  }
  return ValueHeader{kByCode[*code], store_version};
}

DecodeResult<OwnedValue> decode_stored_value(ByteReader& reader, const ValueHeader& header) {
  return decode_at_depth(reader, header, 0);
}

DecodeResult<DocumentFields> decode_document(std::span<const std::uint8_t> bytes, std::uint8_t store_version) {
  ByteReader reader(bytes);
  auto n = reader.read_vint();
  if (!n) return fail_io(n.error());
  // Each field value takes at least five bytes (id and code).
  if (*n > reader.rest.size() / 5) return fail_io(IoError::unexpected_eof());
  DocumentFields fields;
  fields.reserve(*n);
  for (std::uint64_t k = 0; k < *n; ++k) {
    auto id = reader.read_exact(4);
    if (!id) return fail_io(id.error());
    // Low byte first: 0, 0, 1, 0 is field 65536. Each byte is widened to 32 unsigned bits before
    // the shift, since a byte would otherwise become a signed int and a shift by 24 could reach
    // its sign bit.
    const std::uint32_t field = static_cast<std::uint32_t>((*id)[0]) | (static_cast<std::uint32_t>((*id)[1]) << 8) |
                                (static_cast<std::uint32_t>((*id)[2]) << 16) |
                                (static_cast<std::uint32_t>((*id)[3]) << 24);
    auto header = read_value_kind(reader, store_version);
    if (!header) return tl::unexpected(header.error());
    auto value = decode_stored_value(reader, *header);
    // Returning the error drops the fields read so far, so the caller gets the whole document or
    // none of it.
    if (!value) return tl::unexpected(value.error());
    fields.emplace_back(field, std::move(*value));
  }
  return fields;
}

IoStatus encode_stored_value(std::vector<std::uint8_t>& out, const OwnedValue& value) {
  return encode_at_depth(out, value, 0, false);
}

// Same bytes as encode_stored_value, except that a pre-tokenized text becomes a null at whatever
// depth it occurs.
IoStatus encode_stored_value_without_tokens(std::vector<std::uint8_t>& out, const OwnedValue& value) {
  return encode_at_depth(out, value, 0, true);
}

// Writes the field count, then for each field a four-byte id and the value, in the order given and
// with repeated ids kept. It adds to out without clearing it, and a failing value leaves the
// earlier bytes behind.
IoStatus encode_document(std::vector<std::uint8_t>& out, const DocumentFields& fields) {
  vint_write_u64(fields.size(), out);
  for (const auto& [field, value] : fields) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(field >> (8 * i)));
    if (auto st = encode_stored_value(out, value); !st) return st;
  }
  return {};
}

}  // namespace quarrix
