/*
 * Encodes column operations into a compact byte stream and decodes them again. Each record is one
 * metadata byte, with the kind in bit 6 and the payload length in the low six bits, followed by
 * that many bytes. Integers drop their leading zero bytes, so the length is needed to read them
 * back. Value records do not name their column type, so decode_operations must be used with the
 * type that was encoded. Malformed input throws std::logic_error.
 */
#include "quarrix/columnar/writer/column_operation.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <sstream>
#include <stdexcept>

namespace quarrix::columnar {
namespace {

std::uint8_t significant_bytes(std::uint64_t v) {
  // Rounds the bit count up to bytes: 300 has 9 bits, so (9 + 7) / 8 = 2. Zero needs its own case
  // because __builtin_clzll is undefined for it.
  return v == 0 ? 0 : static_cast<std::uint8_t>((64 - __builtin_clzll(v) + 7) / 8);
}

void put_op(OpKind kind, std::span<const std::uint8_t> payload, std::vector<std::uint8_t>& out) {
  // The payload must stay under 64 bytes or its length would run into the kind bits; the longest
  // one here is an address of 16. Doc 300 becomes 0x02 0x2C 0x01.
  out.push_back(static_cast<std::uint8_t>((static_cast<std::uint8_t>(kind) << 6) | payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
}

void put_le(std::uint64_t v, std::uint8_t n, std::uint8_t* dst) {
  for (std::uint8_t i = 0; i < n; ++i) dst[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Absent high bytes read as zero. Callers limit the span to 8 bytes, since a larger shift would be
// undefined.
std::uint64_t read_le(std::span<const std::uint8_t> bytes) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) v |= std::uint64_t{bytes[i]} << (8 * i);
  return v;
}

// Never returns, and the checks below rely on that: the code after them reads the payload without
// testing again.
void fault(const char* what) { throw std::logic_error(what); }

template <typename V>
V decode_value(std::span<const std::uint8_t> payload);

template <>
NumericalValue decode_value<NumericalValue>(std::span<const std::uint8_t> payload) {
  // One type byte and up to eight value bytes; a zero integer has the type byte alone.
  if (payload.empty() || payload.size() > 9) fault("Invalid numerical value record");
  if (payload[0] > 2) fault("Invalid numerical type code");
  const auto type = static_cast<NumericalType>(payload[0]);
  std::uint64_t u = read_le(payload.subspan(1));
  // Undoes the zigzag form: 9 gives 4 ^ ~0, which is -5.
  if (type == NumericalType::I64) u = (u >> 1) ^ (0 - (u & 1));
  return {type, u};
}
template <>
bool decode_value<bool>(std::span<const std::uint8_t> payload) {
  if (payload.empty()) fault("Invalid bool value record");
  return payload[0] == 1;
}
template <>
Ipv6Addr decode_value<Ipv6Addr>(std::span<const std::uint8_t> payload) {
  if (payload.size() < 16) fault("Invalid IP address value record");
  Ipv6Addr a;
  std::memcpy(a.data(), payload.data(), 16);
  return a;
}
template <>
std::uint32_t decode_value<std::uint32_t>(std::span<const std::uint8_t> payload) {
  if (payload.size() > 4) fault("Invalid term id record");
  return static_cast<std::uint32_t>(read_le(payload));
}

}  // namespace

const char* numerical_type_name(NumericalType t) {
  switch (t) {
    case NumericalType::I64: return "I64";
    case NumericalType::U64: return "U64";
    case NumericalType::F64: return "F64";
  }
  return "?";
}

std::string NumericalValue::to_string() const {
  std::ostringstream s;
  s << numerical_type_name(type) << '(';
  switch (type) {
    case NumericalType::I64: s << as_i64(); break;
    case NumericalType::U64: s << bits; break;
    case NumericalType::F64: {
      // The shortest form that reads back the same, never in exponent notation.
      const double d = as_f64();
      if (std::isnan(d)) {
        s << "NaN";
      } else {
        // Fixed notation can run to more than 320 characters for the smallest doubles, so the
        // buffer is far larger than usual. to_chars adds no terminator, hence the length from
        // r.ptr.
        char buf[400];
        const auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
        s << std::string_view(buf, static_cast<std::size_t>(r.ptr - buf));
      }
      break;
    }
  }
  s << ')';
  return s.str();
}

// Doc 0 has no payload and takes a single byte.
void encode_start_doc(std::uint32_t doc, std::vector<std::uint8_t>& out) {
  std::uint8_t buf[4];
  const std::uint8_t n = significant_bytes(doc);
  put_le(doc, n, buf);
  put_op(OpKind::StartDoc, std::span(buf, n), out);
}

void encode_value(NumericalValue v, std::vector<std::uint8_t>& out) {
  std::uint8_t buf[9];
  buf[0] = static_cast<std::uint8_t>(v.type);
  std::uint8_t n = 8;
  std::uint64_t u = v.bits;
  if (v.type == NumericalType::I64) {
    const std::int64_t s = v.as_i64();
    // Zigzag puts the sign in the lowest bit so that small negatives stay short: -5 becomes 9 and
    // takes one byte instead of eight.
    u = (static_cast<std::uint64_t>(s) << 1) ^ static_cast<std::uint64_t>(s >> 63);
  }
  // Doubles keep all eight bytes, as their sign and exponent sit in the top ones.
  if (v.type != NumericalType::F64) n = significant_bytes(u);
  put_le(u, n, buf + 1);
  put_op(OpKind::Value, std::span(buf, 1 + n), out);
}

void encode_value(bool v, std::vector<std::uint8_t>& out) {
  const std::uint8_t b = v ? 1 : 0;
  put_op(OpKind::Value, std::span(&b, 1), out);
}

void encode_value(const Ipv6Addr& v, std::vector<std::uint8_t>& out) { put_op(OpKind::Value, v, out); }

void encode_value(std::uint32_t unordered_id, std::vector<std::uint8_t>& out) {
  std::uint8_t buf[4];
  const std::uint8_t n = significant_bytes(unordered_id);
  put_le(unordered_id, n, buf);
  put_op(OpKind::Value, std::span(buf, n), out);
}

template <typename V>
void decode_operations(std::span<const std::uint8_t> bytes, std::vector<ColumnOperation<V>>& out) {
  // Operations are appended as they are read, so those ahead of a bad record are already in `out`
  // when the exception leaves.
  while (!bytes.empty()) {
    const std::uint8_t meta = bytes[0];
    if (meta & 0x80) fault("Invalid op metadata byte");
    const std::size_t len = meta & 0x3F;
    // The loop condition ensures at least one byte, so the subtraction cannot wrap.
    if (bytes.size() - 1 < len) fault("range end index out of range for slice");
    const auto payload = bytes.subspan(1, len);
    if ((meta & 0x40) == 0) {
      if (len > 4) fault("Invalid start-doc record");
      out.push_back({OpKind::StartDoc, static_cast<std::uint32_t>(read_le(payload)), V{}});
    } else {
      // The 0 is only a placeholder for the doc; a value record stores none, so the order relative
      // to StartDoc records must be kept.
      out.push_back({OpKind::Value, 0, decode_value<V>(payload)});
    }
    bytes = bytes.subspan(1 + len);
  }
}

// The template body lives here, so a further value type needs both a line below and its own
// decode_value.
template void decode_operations(std::span<const std::uint8_t>, std::vector<ColumnOperation<NumericalValue>>&);
template void decode_operations(std::span<const std::uint8_t>, std::vector<ColumnOperation<bool>>&);
template void decode_operations(std::span<const std::uint8_t>, std::vector<ColumnOperation<Ipv6Addr>>&);
template void decode_operations(std::span<const std::uint8_t>, std::vector<ColumnOperation<std::uint32_t>>&);

}  // namespace quarrix::columnar
