/*
 * Turns types, schemas, arrays and record batches into the plain C structures of the Arrow C Data
 * Interface. Each filled structure points through private_data at a heap object holding its
 * strings, child structures and, for arrays, a share of the source data, so it can outlive the
 * object it was exported from. Nested types and columns are handled by recursion, and each level
 * gets its own holder and release callback. Releasing a root walks down its children first and
 * then frees the holder.
 */
#include "platform/arrow/c_data_export.hpp"

#include <memory>
#include <string>
#include <vector>

#include "platform/arrow/c_data_format.hpp"

namespace plat::arrow {

namespace {

// Backing storage for one ArrowSchema. `children` must not change size once child_pointers is
// filled, because those pointers aim into the vector's memory.
struct SchemaExport {
  std::string format;
  std::string name;
  std::string metadata;
  std::vector<ArrowSchema> children;
  std::vector<ArrowSchema*> child_pointers;
  std::unique_ptr<ArrowSchema> dictionary;
};

void release_schema(ArrowSchema* schema) {
  // A null release marks a structure as already released, so a second call does nothing.
  if (schema == nullptr || schema->release == nullptr) return;
  auto* exported = static_cast<SchemaExport*>(schema->private_data);
  for (auto* child : exported->child_pointers) {
    // A consumer may have moved a child out, which leaves its release null; that child is then the
    // consumer's to release.
    if (child->release != nullptr) child->release(child);
  }
  // The unique_ptr frees only the ArrowSchema struct itself; what its private_data holds goes away
  // through this callback, so it has to run before the delete below.
  if (exported->dictionary && exported->dictionary->release != nullptr) {
    exported->dictionary->release(exported->dictionary.get());
  }
  delete exported;
  schema->release = nullptr;
  schema->private_data = nullptr;
}

// A dictionary-encoded type keeps its values as its one child; the C form names them as the dictionary.
void fill_schema(ArrowSchema* out, std::string format, const std::string& name, const KeyValueMetadata& metadata,
                 std::int64_t flags, const std::vector<Field>& children, bool dictionary = false) {
  auto* exported = new SchemaExport{std::move(format), name, c_format::encode_metadata(metadata), {}, {}, nullptr};
  if (dictionary) {
    exported->dictionary = std::make_unique<ArrowSchema>();
    export_field(children.at(0), exported->dictionary.get());
  }
  const std::vector<Field> none;
  // The dictionary's values were exported just above and must not appear as a child too, so a
  // dictionary type ends up with n_children 0.
  const std::vector<Field>& members = dictionary ? none : children;
  exported->children.resize(members.size());
  for (std::size_t k = 0; k < members.size(); ++k) {
    export_field(members[k], &exported->children[k]);
    exported->child_pointers.push_back(&exported->children[k]);
  }
  out->format = exported->format.c_str();
  out->name = exported->name.c_str();
  out->metadata = exported->metadata.empty() ? nullptr : exported->metadata.data();
  out->flags = flags;
  out->n_children = static_cast<std::int64_t>(members.size());
  out->children = exported->child_pointers.empty() ? nullptr : exported->child_pointers.data();
  out->dictionary = exported->dictionary.get();
  out->release = release_schema;
  out->private_data = exported;
}

std::int64_t type_flags(const DataType& type) {
  return type.id() == TypeId::Map && type.keys_sorted() ? ARROW_FLAG_MAP_KEYS_SORTED : 0;
}

// Backing storage for one ArrowArray. `data` keeps the buffers alive; it stays null for a record
// batch, whose columns each have a holder of their own.
struct ArrayExport {
  ArrayDataPtr data;
  std::vector<const void*> buffers;
  std::vector<ArrowArray> children;
  std::vector<ArrowArray*> child_pointers;
};

void release_array(ArrowArray* array) {
  if (array == nullptr || array->release == nullptr) return;
  auto* exported = static_cast<ArrayExport*>(array->private_data);
  for (auto* child : exported->child_pointers) {
    if (child->release != nullptr) child->release(child);
  }
  delete exported;
  array->release = nullptr;
  array->private_data = nullptr;
}

void fill_array(ArrowArray* out, ArrayExport* exported, std::int64_t length, std::int64_t null_count,
                std::int64_t offset) {
  out->length = length;
  out->null_count = null_count;
  out->offset = offset;
  out->n_buffers = static_cast<std::int64_t>(exported->buffers.size());
  out->n_children = static_cast<std::int64_t>(exported->child_pointers.size());
  // Must run before data() is read, since it may reallocate; n_buffers comes from size() and still
  // says 0.
  exported->buffers.reserve(1);  // never a null pointer, even without buffers
  out->buffers = exported->buffers.data();
  out->children = exported->child_pointers.empty() ? nullptr : exported->child_pointers.data();
  out->dictionary = nullptr;
  out->release = release_array;
  out->private_data = exported;
}

}  // namespace

void export_field(const Field& field, ArrowSchema* out) {
  const auto& type = *field.type();
  fill_schema(out, c_format::format_of(type), field.name(), field.metadata(),
              type_flags(type) | (field.nullable() ? ARROW_FLAG_NULLABLE : 0), type.children(),
              type.id() == TypeId::Dictionary);
}

void export_type(const DataType& type, ArrowSchema* out) {
  // A bare type has no field to say whether nulls may occur, so it goes out as nullable, with an
  // empty name and null metadata.
  fill_schema(out, c_format::format_of(type), "", {}, type_flags(type) | ARROW_FLAG_NULLABLE, type.children(),
              type.id() == TypeId::Dictionary);
}

void export_schema(const Schema& schema, ArrowSchema* out) {
  fill_schema(out, "+s", "", schema.metadata(), 0, schema.fields());
}

void export_array(const Array& array, ArrowArray* out) {
  auto* exported = new ArrayExport{array.data(), {}, {}, {}};
  const auto& data = *exported->data;
  // Pointers go to the start of each buffer and are not advanced by the offset, which travels
  // separately: a slice with offset 2 and length 3 exports the same pointers as its parent. A
  // missing buffer keeps its slot as null so later buffers stay in position.
  for (const auto& buffer : data.buffers) exported->buffers.push_back(buffer ? buffer->data() : nullptr);
  exported->children.resize(data.children.size());
  for (std::size_t k = 0; k < data.children.size(); ++k) {
    export_array(Array(data.children[k]), &exported->children[k]);
    exported->child_pointers.push_back(&exported->children[k]);
  }
  fill_array(out, exported, data.length, data.null_count, data.offset);
}

void export_record_batch(const RecordBatch& batch, ArrowArray* out, ArrowSchema* out_schema) {
  // The single null entry is the struct's validity buffer, absent because the batch itself has no
  // null rows.
  auto* exported = new ArrayExport{nullptr, {nullptr}, {}, {}};
  exported->children.resize(batch.num_columns());
  for (std::size_t k = 0; k < batch.num_columns(); ++k) {
    export_array(batch.column(k), &exported->children[k]);
    exported->child_pointers.push_back(&exported->children[k]);
  }
  fill_array(out, exported, batch.num_rows(), 0, 0);
  if (out_schema != nullptr) export_schema(*batch.schema(), out_schema);
}

}  // namespace plat::arrow
