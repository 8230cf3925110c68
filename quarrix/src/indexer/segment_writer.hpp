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
#include "quarrix/src/indexer/segment_serializer.hpp"
#include "quarrix/src/postings/postings_writer.hpp"
#include "quarrix/src/schema/schema.hpp"
#include "quarrix/src/schema/value_codec.hpp"
#include "quarrix/src/store/store_writer.hpp"
#include "quarrix/src/tokenizer/tokenizer_manager.hpp"

namespace quarrix {

// The smallest memory budget a segment writer accepts: room for a term table of 1,024 slots.
inline constexpr std::uint64_t kMinSegmentWriterBudget = 24'579;
// The initial slot count of the term table for a memory budget: the largest power of two from 2^10 to
// 2^19 whose 8-byte slots stay below a third of the budget; nothing when the budget is too small.
std::optional<std::size_t> term_table_capacity_for_budget(std::uint64_t memory_budget);

// One analyzer per field, by field id: the tokenizer named by the text indexing options of a text or
// JSON field, "default" for every other field. A name the manager does not know is a SchemaError.
Result<std::vector<TextAnalyzer>> resolve_field_tokenizers(const Schema& schema, const TokenizerManager& tokenizers);
// One postings writer per field, by field id, chosen by the field's type and record option.
std::vector<std::unique_ptr<FieldPostingsWriter>> create_postings_writers(const Schema& schema);

// The refusal of a writer marked failed (SegmentWriter::failed()).
QuarrixError failed_writer_error();

class SegmentWriter {
 public:
  // Resolves the analyzers of the indexed text and JSON fields and the fast-field tokenizers; an
  // unknown tokenizer name is refused.
  static Result<std::unique_ptr<SegmentWriter>> create(Schema schema, const TokenizerManager& tokenizers,
                                                       std::unique_ptr<StoreWriter> store,
                                                       std::size_t term_table_capacity = 1 << 16);
  // The writer of a new segment of `segment`'s index, with its outputs open (SegmentSerializer): the
  // term table sized from `memory_budget`, the index's tokenizers, fast-field tokenizers and document
  // store settings. A budget below kMinSegmentWriterBudget is an InvalidArgument and opens nothing.
  static Result<std::unique_ptr<SegmentWriter>> create_for_segment(std::uint64_t memory_budget, const Segment& segment);

  // Adds `doc` as document max_doc(). After an error the writer holds part of the document and is marked
  // failed: it refuses further documents and finishing.
  Status add_document(std::uint64_t opstamp, const DocumentFields& doc);

  std::uint32_t max_doc() const { return max_doc_; }
  // A writer marked failed holds part of a batch that was not counted; it refuses further documents
  // and batches, and finishing refuses it, so no document id is handed out twice.
  bool failed() const { return failed_; }
  void mark_failed() { failed_ = true; }
  const std::vector<std::uint64_t>& doc_opstamps() const { return doc_opstamps_; }
  const Schema& schema() const { return schema_; }
  IndexingArenas& arenas() { return arenas_; }
  FieldPostingsWriter& postings_writer(std::uint32_t field) { return *postings_[field]; }
  FieldNormsWriter& fieldnorms() { return fieldnorms_; }
  FastFieldsWriter& fast_fields() { return fast_fields_; }
  StoreWriter& store() { return *store_; }
  // What a batch writer reuses across rows: a field's analyzer (indexed text and JSON fields only),
  // the term buffer, the JSON path writer and position cursors, and the stored-document scratch.
  TextAnalyzer* analyzer(std::uint32_t field) { return analyzers_[field] ? &*analyzers_[field] : nullptr; }
  std::vector<std::uint8_t>& term_buffer() { return term_; }
  JsonPathWriter& json_path() { return json_path_; }
  JsonPathCursors& json_cursors() { return json_cursors_; }
  std::vector<std::uint8_t>& store_scratch() { return store_scratch_; }
  // Counts `n` documents whose values were all recorded by a batch writer (no opstamps).
  void count_batch_documents(std::uint32_t n) {
    max_doc_ += n;
    fast_fields_.count_documents(n);
  }
  // The memory this writer holds, counted as its callers compare it with their budget: term table
  // slots, arena pages, fieldnorm buffer capacities, the columnar writer and the current store block.
  std::size_t mem_usage() const;

  // The segment's open outputs, when the writer was made for a segment (create_for_segment) or was
  // handed them (adopt_serializer).
  bool has_serializer() const { return serializer_.has_value(); }
  SegmentSerializer& serializer();
  // Gives a writer made by create() the outputs of its segment; its own store writer moves into them.
  Status adopt_serializer(const Segment& segment);

 private:
  SegmentWriter(Schema schema, FastFieldsWriter fast_fields, std::unique_ptr<StoreWriter> store,
                std::size_t term_table_capacity);
  Status add_document_unchecked(std::uint64_t opstamp, const DocumentFields& doc);
  Status index_field(DocId doc, std::uint32_t field, std::span<const OwnedValue* const> values);

  Schema schema_;
  IndexingArenas arenas_;
  std::vector<std::unique_ptr<FieldPostingsWriter>> postings_;
  std::vector<std::optional<TextAnalyzer>> analyzers_;
  FieldNormsWriter fieldnorms_;
  FastFieldsWriter fast_fields_;
  std::unique_ptr<StoreWriter> own_store_;
  std::optional<SegmentSerializer> serializer_;
  StoreWriter* store_ = nullptr;
  std::vector<std::uint8_t> term_;
  JsonPathWriter json_path_;
  JsonPathCursors json_cursors_;
  std::vector<std::uint8_t> store_scratch_;
  std::vector<std::pair<std::uint32_t, const OwnedValue*>> by_field_;
  std::vector<const OwnedValue*> field_values_;
  std::vector<std::uint64_t> doc_opstamps_;
  std::uint32_t max_doc_ = 0;
  bool failed_ = false;
};

inline Result<std::unique_ptr<SegmentWriter>> create_segment_writer(std::uint64_t memory_budget, const Segment& segment) {
  return SegmentWriter::create_for_segment(memory_budget, segment);
}
inline std::uint64_t segment_writer_memory_usage(const SegmentWriter& writer) { return writer.mem_usage(); }

}  // namespace quarrix
