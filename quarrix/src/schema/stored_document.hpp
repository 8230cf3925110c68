#pragma once
// The compact in-memory form of a stored document: one node buffer and a list of field entries. A value
// is addressed by a kind byte and a 32-bit word (the value itself for null and bool, otherwise the
// position of its bytes in the node buffer). Arrays and objects are runs of child addresses (kind byte,
// then the word as a VInt) behind a VInt byte length; children come before the run that names them.
#include <cstdint>
#include <span>
#include <vector>

#include "quarrix/src/error/quarrix_error.hpp"
#include "quarrix/src/schema/owned_value.hpp"

namespace quarrix {

// Kinds of the compact form (their own numbering, not the stored type codes).
enum class NodeKind : std::uint8_t {
  Null = 0,
  String = 1,
  U64 = 2,
  I64 = 3,
  F64 = 4,
  Date = 5,
  Facet = 6,
  Bytes = 7,
  IpAddr = 8,
  Bool = 9,
  PreTokStr = 10,
  Object = 11,
  Array = 12,
};

struct ValueAddr {
  NodeKind kind = NodeKind::Null;
  std::uint32_t word = 0;
  bool operator==(const ValueAddr&) const = default;
};

struct StoredFieldEntry {
  std::uint16_t field = 0;
  ValueAddr addr;
};

class StoredDocument {
 public:
  StoredDocument();

  // Decodes the binary form of a stored document (DeserializeError), then adds every field value.
  static Result<StoredDocument> from_stored_bytes(std::span<const std::uint8_t> bytes, std::uint8_t store_version);

  // Appends the value's node bytes and returns its address.
  ValueAddr add_value(const OwnedValue& value);
  // InvalidArgument for a field id above 65535.
  Status add_field_value(std::uint32_t field, const OwnedValue& value);

  const std::vector<StoredFieldEntry>& fields() const { return fields_; }
  std::span<const std::uint8_t> node_bytes() const { return nodes_; }

  // The value at an address, read back from the node buffer. Node bytes that run past the buffer, an
  // unknown kind inside an array or object, or nesting deeper than 128 levels are DataCorruption.
  Result<OwnedValue> value(const ValueAddr& addr) const;

 private:
  Result<OwnedValue> value_at_depth(const ValueAddr& addr, int depth) const;
  std::uint32_t append_length_prefixed(std::span<const std::uint8_t> bytes);
  std::uint32_t append_fixed(std::span<const std::uint8_t> bytes);

  std::vector<std::uint8_t> nodes_;
  std::vector<StoredFieldEntry> fields_;
};

}  // namespace quarrix
