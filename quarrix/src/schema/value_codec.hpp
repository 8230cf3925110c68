#pragma once
// The binary form of document values as the document store keeps them. A document is a VInt count of
// field values, then per value the field id (u32 LE), a type code byte and its payload:
//   0 string, 1 u64, 2 i64, 3 facet, 4 bytes, 5 date, 6 f64 (order-preserving bits), 7 extended
//   (7 0 = pre-tokenised string as JSON text), 8 object as JSON text (read only), 9 bool, 10 IP address,
//   11 null, 12 array, 13 object (VInt of twice the entry count, then key/value pairs).
// Dates are nanoseconds, except in stores of version 1, which hold microseconds.
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "quarrix/src/error/companion_errors.hpp"
#include "quarrix/src/error/io_error.hpp"
#include "quarrix/src/schema/owned_value.hpp"

namespace quarrix {

// Arrays and objects nested deeper than this are refused by the decoder and the encoder.
inline constexpr int kMaxValueDepth = 128;

// A cursor that consumes bytes from the front of a range.
struct ByteReader {
  std::span<const std::uint8_t> rest;

  explicit ByteReader(std::span<const std::uint8_t> bytes) : rest(bytes) {}
  IoResult<std::uint8_t> read_u8();
  // Exactly `n` bytes, or "failed to fill whole buffer" (nothing is consumed then).
  IoResult<std::span<const std::uint8_t>> read_exact(std::size_t n);
  IoResult<std::uint64_t> read_u64_le();
  IoResult<std::uint64_t> read_vint();
};

struct ValueHeader {
  DocumentValueType kind = DocumentValueType::Null;
  std::uint8_t store_version = 2;
};

template <typename T>
using DecodeResult = tl::expected<T, DeserializeError>;

// The order-preserving image of a float's bits, and back.
std::uint64_t f64_to_stored_word(double value);
double f64_from_stored_word(std::uint64_t word);

// A VInt byte length and exactly that many bytes of UTF-8 ("stream did not contain valid UTF-8").
IoResult<std::string> read_stored_text(ByteReader& reader);
DecodeResult<ValueHeader> read_value_kind(ByteReader& reader, std::uint8_t store_version);
DecodeResult<OwnedValue> decode_stored_value(ByteReader& reader, const ValueHeader& header);

using DocumentFields = std::vector<std::pair<std::uint32_t, OwnedValue>>;
// A whole document; no partial result on failure.
DecodeResult<DocumentFields> decode_document(std::span<const std::uint8_t> bytes, std::uint8_t store_version);

// Appends the value (never code 8). Fails only for values nested deeper than kMaxValueDepth.
IoStatus encode_stored_value(std::vector<std::uint8_t>& out, const OwnedValue& value);
// The same encoding, except that a pre-tokenized text, wherever it sits, is written as a null: the form
// of values that reach a segment as rows rather than as documents.
IoStatus encode_stored_value_without_tokens(std::vector<std::uint8_t>& out, const OwnedValue& value);
IoStatus encode_document(std::vector<std::uint8_t>& out, const DocumentFields& fields);

}  // namespace quarrix
