/*
 * Serializes the stored fields of one document into a caller's buffer and hands the bytes to the
 * document store. One predicate decides both the leading count and what is written, so the two
 * agree.
 */
#include "quarrix/src/indexer/stored_document_writer.hpp"

#include <string>

#include "quarrix/common/vint.hpp"

namespace quarrix {

bool field_is_stored(const FieldEntry& entry) {
  return std::visit([](const auto& options) { return options.stored; }, entry.options());
}

IoStatus encode_stored_fields(std::vector<std::uint8_t>& out, const Schema& schema, const DocumentFields& doc) {
  const auto stored = [&](std::uint32_t field) {
    return field < schema.num_fields() && field_is_stored(schema.fields()[field]);
  };
  std::uint64_t count = 0;
  // Counted in a pass of its own because the variable-length count precedes the values.
  for (const auto& [field, value] : doc) count += stored(field) ? 1 : 0;
  vint_write_u64(count, out);
  for (const auto& [field, value] : doc) {
    if (!stored(field)) continue;
    // Lowest byte first, unlike the field prefix of index terms: field 258 gives 02 01 00 00.
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(field >> (8 * i)));
    if (const auto* pre = value.get_if<PreTokenizedString>()) {
      if (auto st = encode_stored_value(out, OwnedValue(pre->text)); !st) return st;
    } else if (auto st = encode_stored_value(out, value); !st) {
      return st;
    }
  }
  return {};
}

IoStatus store_document(StoreWriter& store, const Schema& schema, const DocumentFields& doc,
                        std::vector<std::uint8_t>& scratch) {
  // Keeps the capacity, so the buffer is reused between documents.
  scratch.clear();
  if (auto st = encode_stored_fields(scratch, schema, doc); !st) return st;
  return store.store(scratch);
}

}  // namespace quarrix
