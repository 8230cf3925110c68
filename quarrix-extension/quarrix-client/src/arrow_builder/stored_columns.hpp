#pragma once
// Columns built from stored documents: one column per field of the data schema, one row per document.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "platform/arrow/record_batch.hpp"
#include "quarrix/src/error/quarrix_error.hpp"
#include "quarrix/src/schema/schema.hpp"
#include "quarrix/src/schema/value_codec.hpp"

namespace quarrix::client {

// Each column takes the document's first value of its field (later values of the field are ignored):
// numbers, bools, dates (nanoseconds, unchanged) and bytes when the value has that kind, else null; a
// Utf8 column takes text unchanged and any other value as its compact JSON text. A text or byte
// column passing the 32-bit offset limit is an InternalError ("internal panic: ...").
class StoredColumnsBuilder {
 public:
  // Errors (InvalidArgument): "unknown field '{}'" for a name the index lacks, "unsupported Arrow
  // DataType: {}" for a column type without a builder.
  static Result<StoredColumnsBuilder> create(const Schema& index_schema, plat::arrow::SchemaPtr data_schema);

  StoredColumnsBuilder(StoredColumnsBuilder&&) noexcept;
  StoredColumnsBuilder& operator=(StoredColumnsBuilder&&) noexcept;
  ~StoredColumnsBuilder();

  // One row from a document's stored bytes, read straight into the columns: only the values of
  // requested fields are decoded. Bytes that end early or hold a bad value give the deserialize
  // error; a field id above 65535 the InternalError "internal panic: support only up to u16::MAX
  // field ids". After an error the builder is unusable.
  Status add_stored_bytes(std::span<const std::uint8_t> bytes, std::uint8_t store_version);
  // Room for `bytes` more value bytes in every text and byte column (a hint; columns grow anyway).
  void reserve_text(std::size_t bytes);
  // One row from decoded values.
  void add_document(const DocumentFields& document);

  // The batch of the rows added ("failed to build RecordBatch: {}" when Arrow refuses it).
  Result<plat::arrow::RecordBatchPtr> finish();

 private:
  struct Impl;
  explicit StoredColumnsBuilder(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The batch of decoded documents (StoredColumnsBuilder over `documents`).
Result<plat::arrow::RecordBatchPtr> build_stored_columns(const Schema& index_schema,
                                                         const plat::arrow::SchemaPtr& data_schema,
                                                         const std::vector<DocumentFields>& documents);

}  // namespace quarrix::client
