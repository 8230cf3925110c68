/*
 * Turns each added document into postings, fieldnorms, fast-field values and a stored record under
 * one document id. The factories fill the postings writers and analyzers in field order, so both
 * vectors are indexed by field id. add_document wraps add_document_unchecked, which feeds the fast
 * fields first, then passes each field's values to index_field, then stores the document and only
 * then advances max_doc_. A returned error part-way leaves partial data behind, so the writer is
 * marked failed and takes no more documents.
 */
#include "quarrix/src/indexer/segment_writer.hpp"

#include <algorithm>
#include <bit>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "platform/json/json_string.hpp"
#include "quarrix/src/indexer/stored_document_writer.hpp"
#include "quarrix/src/tokenizer/facet_token_stream.hpp"
#include "quarrix/src/tokenizer/pre_tokenized_stream.hpp"

namespace quarrix {

namespace {

// Flipping this bit makes signed order agree with unsigned byte order: -1 becomes
// 0x7FFFFFFFFFFFFFFF and 0 becomes 0x8000000000000000, so -1 sorts first.
constexpr std::uint64_t kSignBit = 0x8000000000000000ULL;

// The pointer refers into the entry's own options and lives no longer than the entry. Null means
// either another kind of field or a text or JSON field that is not indexed.
const TextFieldIndexing* text_indexing(const FieldEntry& entry) {
  if (const auto* t = std::get_if<TextOptions>(&entry.options())) return t->indexing ? &*t->indexing : nullptr;
  if (const auto* j = std::get_if<JsonObjectOptions>(&entry.options())) return j->indexing ? &*j->indexing : nullptr;
  return nullptr;
}

// Writes the highest byte first so that comparing terms byte by byte follows numeric order: 258
// ends in 01 02, after 255, which ends in 00 FF.
void append_be64(std::vector<std::uint8_t>& term, std::uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) term.push_back(static_cast<std::uint8_t>(v >> shift));
}

const char* kind_message_name(FieldKind kind) {
  switch (kind) {
    case FieldKind::Text: return "Str";
    case FieldKind::U64: return "U64";
    case FieldKind::I64: return "I64";
    case FieldKind::F64: return "F64";
    case FieldKind::Bool: return "Bool";
    case FieldKind::Date: return "Date";
    case FieldKind::Facet: return "Facet";
    case FieldKind::Bytes: return "Bytes";
    case FieldKind::JsonObject: return "Json";
    case FieldKind::IpAddr: return "IpAddr";
  }
  return "?";
}

QuarrixError wrong_kind(const FieldEntry& entry) {
  std::string text = std::string("Expected a ") + kind_message_name(entry.kind()) + " for field ";
  plat::json::append_quoted(text, entry.name());
  return QuarrixError::schema_error(std::move(text));
}

// Appends the value bytes of a single-term field; false when the value is not of the field's kind.
bool append_single_term(FieldKind kind, const OwnedValue& value, std::vector<std::uint8_t>& term) {
  switch (kind) {
    case FieldKind::U64:
      // The comma operator appends and then yields true. The append happens only once the type
      // matches, so a false result leaves the term untouched.
      if (const auto* v = value.get_if<std::uint64_t>()) return append_be64(term, *v), true;
      return false;
    case FieldKind::I64:
      if (const auto* v = value.get_if<std::int64_t>()) return append_be64(term, static_cast<std::uint64_t>(*v) ^ kSignBit), true;
      return false;
    case FieldKind::F64:
      if (const auto* v = value.get_if<double>()) {
        const auto bits = std::bit_cast<std::uint64_t>(*v);
        // Positive numbers get the top bit set; negative ones are inverted whole, so that a larger
        // magnitude sorts lower. 1.0 (0x3FF0...) becomes 0xBFF0..., -1.0 (0xBFF0...) becomes
        // 0x400F..., and -2.0 (0xC000...) becomes 0x3FFF..., which keeps -2 < -1 < 1.
        append_be64(term, (bits & kSignBit) != 0 ? ~bits : bits ^ kSignBit);
        return true;
      }
      return false;
    case FieldKind::Bool:
      if (const auto* v = value.get_if<bool>()) return append_be64(term, *v ? 1 : 0), true;
      return false;
    case FieldKind::Date:
      if (const auto* v = value.get_if<DateTime>()) {
        // Dates are indexed by whole seconds, so instants within one second share a term. The
        // division truncates toward zero: 1'500'000'000 gives 1'000'000'000 and -1'500'000'000
        // gives -1'000'000'000.
        append_be64(term, static_cast<std::uint64_t>(v->timestamp_nanos / 1'000'000'000 * 1'000'000'000) ^ kSignBit);
        return true;
      }
      return false;
    case FieldKind::Bytes:
      // The bytes go in raw with no length, so an empty value leaves a term that is just the field
      // prefix.
      if (const auto* v = value.get_if<Bytes>()) return term.insert(term.end(), v->data.begin(), v->data.end()), true;
      return false;
    case FieldKind::IpAddr:
      if (const auto* v = value.get_if<IpAddr>()) return term.insert(term.end(), v->octets.begin(), v->octets.end()), true;
      return false;
    default:
      return false;
  }
}

}  // namespace

QuarrixError failed_writer_error() {
  return QuarrixError::invalid_argument(
      "segment writer failed earlier and holds part of a document: it takes no more documents and cannot be finished");
}

// Members are initialized in declaration order, so fieldnorms_ must read the member schema_, the
// parameter being already moved from. store_ is a plain view of own_store_ and stays null when no
// store is passed, until the caller points it elsewhere.
SegmentWriter::SegmentWriter(Schema schema, FastFieldsWriter fast_fields, std::unique_ptr<StoreWriter> store,
                             std::size_t term_table_capacity)
    : schema_(std::move(schema)),
      arenas_(term_table_capacity),
      fieldnorms_(FieldNormsWriter::create(schema_)),
      fast_fields_(std::move(fast_fields)),
      own_store_(std::move(store)),
      store_(own_store_.get()) {}

Result<std::unique_ptr<SegmentWriter>> SegmentWriter::create(Schema schema, const TokenizerManager& tokenizers,
                                                            std::unique_ptr<StoreWriter> store,
                                                            std::size_t term_table_capacity) {
  // Must run before the schema is moved into the writer below.
  auto fast = FastFieldsWriter::create(schema, tokenizers);
  if (!fast) return fail(fast.error());
  std::unique_ptr<SegmentWriter> writer(
      new SegmentWriter(std::move(schema), std::move(*fast), std::move(store), term_table_capacity));
  for (const FieldEntry& entry : writer->schema_.fields()) {
    const TextFieldIndexing* indexing = text_indexing(entry);
    const std::uint8_t record = indexing != nullptr ? static_cast<std::uint8_t>(indexing->record) : 0;
    // Fields without text indexing pass record code 0, and still get a writer so that positions in
    // the vector match field ids.
    writer->postings_.push_back(make_postings_writer_for_code(record, entry.kind() == FieldKind::JsonObject));
    std::optional<TextAnalyzer> analyzer;
    if (indexing != nullptr) {
      analyzer = tokenizers.get(indexing->tokenizer);
      if (!analyzer) {
        return fail(QuarrixError::schema_error("Error getting tokenizer for field: " + entry.name()));
      }
    }
    // An empty slot is pushed for fields without text indexing, again to keep the index equal to
    // the field id.
    writer->analyzers_.push_back(std::move(analyzer));
  }
  return writer;
}

std::optional<std::size_t> term_table_capacity_for_budget(std::uint64_t memory_budget) {
  const std::uint64_t third = memory_budget / 3;
  // Tries the largest table first. A budget of 3'000'000 gives a third of 1'000'000; 8 << 17 is
  // 1'048'576 and too large, 8 << 16 is 524'288 and fits, so the result is 65'536. The comparison
  // is strict: a third of exactly 8'192 is refused.
  for (int k = 19; k >= 10; --k) {
    if ((std::uint64_t{8} << k) < third) return std::size_t{1} << k;
  }
  return std::nullopt;
}

Result<std::vector<TextAnalyzer>> resolve_field_tokenizers(const Schema& schema, const TokenizerManager& tokenizers) {
  std::vector<TextAnalyzer> analyzers;
  analyzers.reserve(schema.num_fields());
  for (const FieldEntry& entry : schema.fields()) {
    const TextFieldIndexing* indexing = text_indexing(entry);
    // Unlike SegmentWriter::create, this looks up an analyzer even for numeric fields, so a schema
    // holding one fails when the manager has no "default" tokenizer.
    auto analyzer = tokenizers.get(indexing != nullptr ? indexing->tokenizer : TokenizerName("default"));
    if (!analyzer) return fail(QuarrixError::schema_error("Error getting tokenizer for field: " + entry.name()));
    analyzers.push_back(std::move(*analyzer));
  }
  return analyzers;
}

std::vector<std::unique_ptr<FieldPostingsWriter>> create_postings_writers(const Schema& schema) {
  std::vector<std::unique_ptr<FieldPostingsWriter>> writers;
  writers.reserve(schema.num_fields());
  for (const FieldEntry& entry : schema.fields()) {
    const TextFieldIndexing* indexing = text_indexing(entry);
    const std::uint8_t record = indexing != nullptr ? static_cast<std::uint8_t>(indexing->record) : 0;
    writers.push_back(make_postings_writer_for_code(record, entry.kind() == FieldKind::JsonObject));
  }
  return writers;
}

Result<std::unique_ptr<SegmentWriter>> SegmentWriter::create_for_segment(std::uint64_t memory_budget,
                                                                        const Segment& segment) {
  // Checked before the serializer is opened, so a refused budget leaves no outputs behind.
  const auto capacity = term_table_capacity_for_budget(memory_budget);
  if (!capacity) {
    return fail(QuarrixError::invalid_argument("per thread memory budget (=" + std::to_string(memory_budget) +
                                               ") is too small. Raise the memory budget or lower the number of "
                                               "threads."));
  }
  auto serializer = SegmentSerializer::open(segment);
  if (!serializer) return fail(serializer.error());
  const Index& index = segment.index();
  auto postings = create_postings_writers(index.schema());
  auto analyzers = resolve_field_tokenizers(index.schema(), index.tokenizers());
  if (!analyzers) return fail(analyzers.error());
  auto fast = FastFieldsWriter::create(index.schema(), index.fast_field_tokenizers());
  if (!fast) return fail(fast.error());
  // Built without a store of its own; store_ is null until it is pointed at the serializer's store
  // writer below, and mem_usage() must not be called before that.
  std::unique_ptr<SegmentWriter> writer(new SegmentWriter(index.schema(), std::move(*fast), nullptr, *capacity));
  writer->postings_ = std::move(postings);
  for (TextAnalyzer& analyzer : *analyzers) writer->analyzers_.emplace_back(std::move(analyzer));
  writer->serializer_.emplace(std::move(*serializer));
  // Taken only after the serializer has reached its final place in the optional, since a pointer
  // taken before the move could be left dangling.
  writer->store_ = &writer->serializer_->store_writer();
  writer->doc_opstamps_.reserve(1000);
  writer->term_.reserve(20);
  return writer;
}

// Throws instead of returning an error because a call without outputs is a mistake in the calling
// code; has_serializer() tells beforehand.
SegmentSerializer& SegmentWriter::serializer() {
  if (!serializer_) throw std::logic_error("the segment writer holds no segment outputs");
  return *serializer_;
}

Status SegmentWriter::adopt_serializer(const Segment& segment) {
  if (serializer_) throw std::logic_error("the segment writer already holds its segment outputs");
  auto serializer = SegmentSerializer::open_with_store(segment, std::move(own_store_));
  if (!serializer) return fail(serializer.error());
  serializer_.emplace(std::move(*serializer));
  // The store writer now lives with the serializer, so the view is redirected there and later
  // documents go into the segment's own outputs.
  store_ = &serializer_->store_writer();
  return {};
}

std::size_t SegmentWriter::mem_usage() const {
  return arenas_.mem_usage() + fieldnorms_.mem_usage() + fast_fields_.mem_usage() + store_->mem_usage();
}

Status SegmentWriter::add_document(std::uint64_t opstamp, const DocumentFields& doc) {
  // An arena that would need more than its 4096 pages ends the document with an error, not the process;
  // the writer must then be dropped like after any other failed document.
  if (failed_) return fail(failed_writer_error());
  Status st;
  try {
    st = add_document_unchecked(opstamp, doc);
  } catch (const std::length_error& e) {
    st = fail(QuarrixError::system_error(std::string("indexing memory is full: ") + e.what()));
  }
  // Even a value of the wrong kind ends the writer: by then the opstamp and fast-field values are
  // already recorded for an id that max_doc_ never counted.
  if (!st) failed_ = true;
  return st;
}

Status SegmentWriter::add_document_unchecked(std::uint64_t opstamp, const DocumentFields& doc) {
  // While documents come only through add_document, entry i is the opstamp of document i;
  // count_batch_documents adds none.
  doc_opstamps_.push_back(opstamp);
  if (auto st = fast_fields_.add_document(doc); !st) return st;

  // Values grouped by field in ascending field order, each field's values in document order.
  // (The two lists are kept from document to document for their buffers.)
  auto& by_field = by_field_;
  by_field.clear();
  // The pointers refer to values inside doc and are good only during this call, which is why both
  // lists are cleared before reuse.
  for (const auto& [field, value] : doc) by_field.emplace_back(field, &value);
  const auto by_id = [](const auto& a, const auto& b) { return a.first < b.first; };
  // The sort must be stable to keep repeated fields in document order: fields 2, 0, 2 become 0, 2,
  // 2 with the first 2 still ahead. Input already in order skips the sort.
  if (!std::is_sorted(by_field.begin(), by_field.end(), by_id)) std::stable_sort(by_field.begin(), by_field.end(), by_id);
  auto& values = field_values_;
  for (std::size_t i = 0; i < by_field.size();) {
    const std::uint32_t field = by_field[i].first;
    values.clear();
    // Consumes the whole run of one field, leaving i at the start of the next, so index_field runs
    // once per field and can count across its values.
    for (; i < by_field.size() && by_field[i].first == field; ++i) values.push_back(by_field[i].second);
    // Ids outside the schema are not indexed, and store_document leaves them out too.
    if (field >= schema_.num_fields()) continue;
    if (auto st = index_field(max_doc_, field, values); !st) return st;
  }

  if (auto st = store_document(*store_, schema_, doc, store_scratch_); !st) return fail(QuarrixError(st.error()));
  // Reached only when every step succeeded, so the steps above all used the same id.
  ++max_doc_;
  return {};
}

Status SegmentWriter::index_field(DocId doc, std::uint32_t field, std::span<const OwnedValue* const> values) {
  const FieldEntry& entry = schema_.fields()[field];
  if (!entry.is_indexed()) return {};
  term_.clear();
  // Each term starts with the field id, highest byte first, so field 258 gives 00 00 01 02 and the
  // terms of one field sort together.
  for (int shift = 24; shift >= 0; shift -= 8) term_.push_back(static_cast<std::uint8_t>(field >> shift));
  FieldPostingsWriter& postings = *postings_[field];

  switch (entry.kind()) {
    case FieldKind::Text: {
      // One cursor serves all values of the field, so its token count spans them and the fieldnorm
      // is the total: values of 3 and 2 tokens register 5. A value that is neither text nor
      // pre-tokenized is passed over without an error.
      IndexingCursor cursor;
      for (const OwnedValue* value : values) {
        if (const auto* text = value->get_if<std::string>()) {
          auto stream = analyzers_[field]->token_stream(*text);
          if (auto st = postings.index_text(doc, stream, term_, arenas_, cursor); !st) return st;
        } else if (const auto* pre = value->get_if<PreTokenizedString>()) {
          PreTokenizedStream stream(*pre);
          if (auto st = postings.index_text(doc, stream, term_, arenas_, cursor); !st) return st;
        }
      }
      return fieldnorms_.register_fieldnorm(doc, field, cursor.num_tokens);
    }
    case FieldKind::JsonObject: {
      // The cursors are reset once per document and shared by its values, while the path is
      // cleared for each value because every value starts at its own root.
      json_cursors_.clear();
      for (const OwnedValue* value : values) {
        json_path_.clear();
        json_path_.set_expand_dots(std::get<JsonObjectOptions>(entry.options()).expand_dots_enabled);
        auto st = index_json_value(doc, *value, *analyzers_[field], term_, json_path_, postings, arenas_, json_cursors_);
        if (!st) return st;
      }
      return {};
    }
    case FieldKind::Facet: {
      for (const OwnedValue* value : values) {
        const auto* facet = value->get_if<Facet>();
        if (facet == nullptr) return fail(wrong_kind(entry));
        FacetTokenStream stream(facet->encoded_str());
        // Each facet gets a fresh cursor, so no position state carries over from one facet to the
        // next, and no fieldnorm is registered here.
        IndexingCursor cursor;
        if (auto st = postings.index_text(doc, stream, term_, arenas_, cursor); !st) return st;
      }
      return {};
    }
    default: {
      std::uint32_t count = 0;
      for (const OwnedValue* value : values) {
        // Drops the previous value's bytes but keeps the 4-byte field prefix.
        term_.resize(4);
        if (!append_single_term(entry.kind(), *value, term_)) return fail(wrong_kind(entry));
        if (auto st = postings.record_occurrence(doc, 0, term_, arenas_); !st) return st;
        ++count;
      }
      term_.resize(4);
      // The fieldnorm of a single-term field is its number of values, so three integers in one
      // document register 3.
      return fieldnorms_.register_fieldnorm(doc, field, count);
    }
  }
}

}  // namespace quarrix
