#pragma once
// The in-memory writer of one new segment: documents added one at a time become fast-field values,
// inverted-index terms, fieldnorms and stored documents, all under consecutive document ids.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "quarrix/common/json_path_writer.hpp"
#include "quarrix/src/fastfield/fast_fields_writer.hpp"
#include "quarrix/src/fieldnorm/fieldnorms_writer.hpp"
#include "quarrix/src/indexer/json_indexer.hpp"
#include "quarrix/src/postings/postings_writer.hpp"
#include "quarrix/src/schema/schema.hpp"
#include "quarrix/src/schema/value_codec.hpp"
#include "quarrix/src/store/store_writer.hpp"
#include "quarrix/src/tokenizer/tokenizer_manager.hpp"

namespace quarrix {

// Whether the field's values go into the inverted index.
bool field_is_indexed(const FieldEntry& entry);

class SegmentWriter {
 public:
  // Resolves the analyzers of the indexed text and JSON fields and the fast-field tokenizers; an
  // unknown tokenizer name is refused.
  static Result<std::unique_ptr<SegmentWriter>> create(Schema schema, const TokenizerManager& tokenizers,
                                                       std::unique_ptr<StoreWriter> store,
                                                       std::size_t term_table_capacity = 1 << 16);

  // Adds `doc` as document max_doc(). After an error the writer holds part of the document and must be
  // dropped, not finished.
  Status add_document(std::uint64_t opstamp, const DocumentFields& doc);

  std::uint32_t max_doc() const { return max_doc_; }
  const std::vector<std::uint64_t>& doc_opstamps() const { return doc_opstamps_; }
  const Schema& schema() const { return schema_; }
  IndexingArenas& arenas() { return arenas_; }
  FieldPostingsWriter& postings_writer(std::uint32_t field) { return *postings_[field]; }
  FieldNormsWriter& fieldnorms() { return fieldnorms_; }
  FastFieldsWriter& fast_fields() { return fast_fields_; }
  StoreWriter& store() { return *store_; }
  std::size_t mem_usage() const { return arenas_.mem_usage(); }

 private:
  SegmentWriter(Schema schema, FastFieldsWriter fast_fields, std::unique_ptr<StoreWriter> store,
                std::size_t term_table_capacity);
  Status index_field(DocId doc, std::uint32_t field, std::span<const OwnedValue* const> values);

  Schema schema_;
  IndexingArenas arenas_;
  std::vector<std::unique_ptr<FieldPostingsWriter>> postings_;
  std::vector<std::optional<TextAnalyzer>> analyzers_;
  FieldNormsWriter fieldnorms_;
  FastFieldsWriter fast_fields_;
  std::unique_ptr<StoreWriter> store_;
  std::vector<std::uint8_t> term_;
  JsonPathWriter json_path_;
  JsonPathCursors json_cursors_;
  std::vector<std::uint8_t> store_scratch_;
  std::vector<std::uint64_t> doc_opstamps_;
  std::uint32_t max_doc_ = 0;
};

}  // namespace quarrix
