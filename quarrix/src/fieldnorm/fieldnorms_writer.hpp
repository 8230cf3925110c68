#pragma once
// The fieldnorm ids of a segment being written: one byte per document for each indexed field that
// records fieldnorms, written out as the sections of the segment's fieldnorm file.

#include <cstdint>
#include <optional>
#include <vector>

#include "quarrix/common/doc_id.hpp"
#include "quarrix/src/directory/composite_file_writer.hpp"
#include "quarrix/src/error/quarrix_error.hpp"
#include "quarrix/src/schema/field_entry.hpp"
#include "quarrix/src/schema/schema.hpp"

namespace quarrix {

// Whether the field is indexed and keeps one fieldnorm per document.
bool field_has_fieldnorms(const FieldEntry& entry);

class FieldNormsWriter {
 public:
  static constexpr std::size_t kInitialRoom = 1000;

  // A buffer for each field that is indexed and has fieldnorms; nothing for the others.
  static FieldNormsWriter create(const Schema& schema);

  // Records the id of `length` for `doc` in `field`. Fields without a buffer are ignored. A document
  // at or below the last one recorded for the field is refused and nothing changes; documents skipped
  // over get id 0.
  Status register_fieldnorm(DocId doc, std::uint32_t field, std::uint32_t length);

  // Makes every buffer exactly `max_doc` bytes long (zero padding).
  void fill_fieldnorms_to_max_doc(std::uint32_t max_doc);

  // The ids of `field`, or nothing when the field keeps no fieldnorms.
  const std::vector<std::uint8_t>* fieldnorms(std::uint32_t field) const;
  std::size_t num_fields() const { return buffers_.size(); }
  // The allocated capacity of every buffer, in bytes.
  std::size_t mem_usage() const {
    std::size_t total = 0;
    for (const auto& buffer : buffers_) total += buffer ? buffer->capacity() : 0;
    return total;
  }

  // One section per buffer, in ascending field id.
  IoStatus serialize(CompositeFileWriter& out) const;

 private:
  std::vector<std::optional<std::vector<std::uint8_t>>> buffers_;
};

inline FieldNormsWriter create_fieldnorms_writer(const Schema& schema) { return FieldNormsWriter::create(schema); }

}  // namespace quarrix
