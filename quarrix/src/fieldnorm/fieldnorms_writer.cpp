/*
 * Keeps one growing byte buffer per field, found by field id. Documents must be registered in
 * ascending order for each field, since an id is appended at the position of its document. Once
 * all documents are in, fill_fieldnorms_to_max_doc brings the buffers to one length, and serialize
 * then writes them as they stand, without padding of its own.
 */
#include "quarrix/src/fieldnorm/fieldnorms_writer.hpp"

#include <type_traits>

#include "quarrix/src/fieldnorm/fieldnorm_table.hpp"

namespace quarrix {

bool field_has_fieldnorms(const FieldEntry& entry) {
  return std::visit(
      [&](const auto& o) -> bool {
        using T = std::decay_t<decltype(o)>;
        if constexpr (std::is_same_v<T, TextOptions>) {
          return o.indexing.has_value() && o.indexing->fieldnorms;
        } else if constexpr (std::is_same_v<T, NumericOptions> || std::is_same_v<T, DateOptions>) {
          return o.fieldnorms && o.indexed;
        } else if constexpr (std::is_same_v<T, BytesOptions> || std::is_same_v<T, IpAddrOptions>) {
          return o.fieldnorms;
        } else {
          return false;  // JSON objects and facets keep no fieldnorms
        }
      },
      entry.options());
}

FieldNormsWriter FieldNormsWriter::create(const Schema& schema) {
  FieldNormsWriter writer;
  writer.buffers_.reserve(schema.num_fields());
  for (const FieldEntry& entry : schema.fields()) {
    if (field_has_fieldnorms(entry)) {
      std::vector<std::uint8_t> buffer;
      buffer.reserve(kInitialRoom);
      writer.buffers_.emplace_back(std::move(buffer));
    } else {
      // The empty slot keeps buffer positions equal to field ids.
      writer.buffers_.emplace_back(std::nullopt);
    }
  }
  return writer;
}

Status FieldNormsWriter::register_fieldnorm(DocId doc, std::uint32_t field, std::uint32_t length) {
  if (field >= buffers_.size() || !buffers_[field]) return {};
  std::vector<std::uint8_t>& buffer = *buffers_[field];
  // The size is one past the last document recorded, so this refuses repeats and steps backwards
  // alike. With four ids held, document 3 is refused, while document 6 first pads 4 and 5 with
  // zeros.
  if (buffer.size() > doc) return fail(QuarrixError::internal_error("Cannot register a given fieldnorm twice"));
  buffer.resize(doc, 0);
  buffer.push_back(fieldnorm_id_of_length(length));
  return {};
}

void FieldNormsWriter::fill_fieldnorms_to_max_doc(std::uint32_t max_doc) {
  for (auto& buffer : buffers_) {
    // A max_doc below the current size cuts ids off.
    if (buffer) buffer->resize(max_doc, 0);
  }
}

const std::vector<std::uint8_t>* FieldNormsWriter::fieldnorms(std::uint32_t field) const {
  if (field >= buffers_.size() || !buffers_[field]) return nullptr;
  return &*buffers_[field];
}

IoStatus FieldNormsWriter::serialize(CompositeFileWriter& out) const {
  for (std::uint32_t field = 0; field < buffers_.size(); ++field) {
    if (!buffers_[field]) continue;
    if (auto written = out.write_whole_section(field, *buffers_[field]); !written) return written;
  }
  return {};
}

}  // namespace quarrix
