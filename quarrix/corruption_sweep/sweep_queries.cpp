/*
 * Puts one set of operations to an index in two ways. The exercise path counts successes and
 * errors and throws the answers away, which suits random damage; the answers path keeps what each
 * operation returned, so that a damaged index can be compared with the intact one. Both take their
 * queries from the same builder, in a fixed order, and both merge straight from the index, even
 * when no reader opens. An operation that fails leaves an error count or an absent value, and the
 * remaining independent operations still run.
 */
#include "quarrix/corruption_sweep/sweep_queries.hpp"

#include <memory>
#include <string>
#include <vector>

#include "quarrix/columnar/reader/columnar_reader.hpp"
#include "quarrix/columnar/reader/typed_column.hpp"
#include "quarrix/corruption_sweep/sweep_corpus.hpp"
#include "quarrix/src/index/index_reader.hpp"
#include "quarrix/src/indexer/segment_merger.hpp"
#include "quarrix/src/query/exists_query.hpp"
#include "quarrix/src/query/fuzzy_term_query.hpp"
#include "quarrix/src/query/query_parser/logical_query_conversion.hpp"
#include "quarrix/src/query/query_parser/query_parser.hpp"
#include "quarrix/src/query/top_score_search.hpp"
#include "quarrix/src/schema/term.hpp"
#include "quarrix/src/store/store_reader.hpp"

namespace quarrix::sweep {
namespace {

// Query texts of every kind the parser makes: terms, phrases with slop, phrase prefixes, boolean
// combinations, ranges over indexed and fast fields, sets, regular expressions, JSON paths and all.
const char* const kQueryTexts[] = {
    "wolf",
    "body:\"big wolf\"~3 title:alpha",
    "body:\"big wolf\"~3 AND title:alpha",
    "body:\"wolf big\"",
    "body:\"big wo\"*",
    "+body:wolf -body:heron title:beta",
    "body:wolf AND body:big AND NOT tag:x",
    "n:[10 TO 500]",
    "i:[-100 TO 100} AND f:>3.5",
    "at:[2020-09-14T00:00:00Z TO *]",
    "flag:true AND n:<50",
    "tag:IN [x y]",
    "ip:[::ffff:0.0.0.1 TO ::ffff:0.0.0.99]",
    "attrs.color:red attrs.size:[2 TO 5]",
    "body:/w[a-z]+f/ OR title:/al.*/",
    "*",
};

// The conditional yields the counter itself, not a copy, so the increment lands in the tally.
void tally_result(bool ok, ExerciseTally& tally) { ++(ok ? tally.answered : tally.errors); }

// A failure costs only what depends on it: an unreadable column list skips its segment, an
// unreadable column skips that column, and the rest is still read.
void read_fast_fields(const Searcher& searcher, ExerciseTally& tally) {
  for (const auto& segment : searcher.segment_readers()) {
    auto columns = segment->fast_fields().columnar().enumerate_columns();
    tally_result(columns.has_value(), tally);
    if (!columns) continue;
    for (const auto& [name, handle] : *columns) {
      auto column = columnar::TypedColumn::open(handle);
      tally_result(column.has_value(), tally);
      if (!column) continue;
      std::visit(
          [&](const auto& c) {
            using C = std::decay_t<decltype(c)>;
            // Deleted documents are included, so every row up to `max_doc` is looked up.
            for (DocId doc = 0; doc < segment->max_doc(); ++doc) {
              if constexpr (std::is_same_v<C, columnar::DictionaryColumn>) {
                std::vector<std::uint8_t> bytes;
                // Dictionary columns hold ordinals, and each one is resolved to its bytes. A
                // damaged ordinal or dictionary can thus show up as an error here, one tally entry
                // per value.
                for (std::uint64_t ord : c.ordinal_column().values_for_doc(doc)) {
                  tally_result(c.bytes_for_ord(ord, bytes).has_value(), tally);
                }
              } else {
                (void)c.values_for_doc(doc);
              }
            }
          },
          column->variant());
    }
  }
}

// The stored documents of the alive documents of every segment, in order.
Result<std::vector<std::vector<std::uint8_t>>> alive_documents(const Searcher& searcher) {
  // The order is by segment and then by document id; the later comparison is sensitive to it.
  std::vector<std::vector<std::uint8_t>> out;
  for (std::uint32_t ord = 0; ord < searcher.segment_readers().size(); ++ord) {
    const SegmentReader& segment = searcher.segment_reader(ord);
    for (DocId doc = 0; doc < segment.max_doc(); ++doc) {
      if (segment.is_deleted(doc)) continue;
      auto bytes = searcher.store_reader(ord).get_document_bytes(doc);
      // One unreadable document discards the whole list, so a shortened list is never mistaken for
      // an answer.
      if (!bytes) return fail(std::move(bytes.error()));
      out.emplace_back(bytes->as_slice().begin(), bytes->as_slice().end());
    }
  }
  return out;
}

// The `n` values of the alive documents, in order.
Result<std::vector<std::uint64_t>> alive_fast_values(const Searcher& searcher) {
  std::vector<std::uint64_t> out;
  for (const auto& segment : searcher.segment_readers()) {
    auto handle = segment->fast_fields().column_handles("n", columnar::ColumnType::U64);
    if (!handle) return fail(std::move(handle.error()));
    // The lookup can succeed and still find no column, so both layers are checked before the
    // handle is used.
    if (!*handle) return fail(QuarrixError::schema_error("no fast field n"));
    auto column = columnar::TypedColumn::open(**handle);
    if (!column) return fail(QuarrixError(std::move(column.error())));
    // Yields null when the column holds another type, which becomes an error instead of a wrong
    // read.
    const auto* values = column->get_if<columnar::Column<std::uint64_t>>();
    if (values == nullptr) return fail(QuarrixError::schema_error("fast field n of another type"));
    for (DocId doc = 0; doc < segment->max_doc(); ++doc) {
      if (segment->is_deleted(doc)) continue;
      for (std::uint64_t v : values->values_for_doc(doc)) out.push_back(v);
    }
  }
  return out;
}

// Merges every segment into a new one and reads back its stored documents.
Result<std::vector<std::vector<std::uint8_t>>> merged_documents(const Index& index) {
  auto segments = index.searchable_segments();
  if (!segments) return fail(std::move(segments.error()));
  auto merger = open_index_merger(std::make_shared<const Schema>(index.schema()), *segments);
  if (!merger) return fail(std::move(merger.error()));
  // Kept in a variable because the serializer is consumed by the merge, and the segment is needed
  // again to open the store it wrote.
  const Segment fresh = index.new_segment();
  auto serializer = SegmentSerializer::open(fresh);
  if (!serializer) return fail(std::move(serializer.error()));
  auto count = merge_segments(*merger, std::move(*serializer));
  if (!count) return fail(std::move(count.error()));
  // The number of documents is known only once the merge has returned, so the segment gets it
  // here, before its store is opened.
  const Segment merged = fresh.with_max_doc(*count);
  auto body = merged.open_read(SegmentComponent::Store);
  if (!body) return fail(QuarrixError(std::move(body.error())));
  auto store = StoreReader::open(*body, 0);
  if (!store) return fail(QuarrixError(std::move(store.error())));
  std::vector<std::vector<std::uint8_t>> out;
  for (DocId doc = 0; doc < *count; ++doc) {
    auto bytes = store->get_document_bytes(doc);
    if (!bytes) return fail(std::move(bytes.error()));
    out.emplace_back(bytes->as_slice().begin(), bytes->as_slice().end());
  }
  return out;
}

// Drops the error and its text: the comparison needs to know only whether there was an answer.
template <typename T>
std::optional<T> value_or_nothing(Result<T> result) {
  if (!result) return std::nullopt;
  return std::move(*result);
}

void merge_all(const Index& index, ExerciseTally& tally) {
  auto segments = index.searchable_segments();
  tally_result(segments.has_value(), tally);
  // An index without segments has nothing to merge and adds no further entry to the tally.
  if (!segments || segments->empty()) return;
  auto merger = open_index_merger(std::make_shared<const Schema>(index.schema()), *segments);
  tally_result(merger.has_value(), tally);
  if (!merger) return;
  auto serializer = SegmentSerializer::open(index.new_segment());
  tally_result(serializer.has_value(), tally);
  if (!serializer) return;
  tally_result(merge_segments(*merger, std::move(*serializer)).has_value(), tally);
}

}  // namespace

// The order of the result matters: counts of two indexes are compared position by position.
std::vector<std::unique_ptr<Query>> sweep_queries(const Index& index) {
  // A damaged meta.json may have renamed or dropped the fields.
  const Schema& schema = index.schema();
  const auto body = schema.get_field("body");
  std::vector<Field> defaults;
  for (const char* name : {"body", "title"}) {
    if (auto field = schema.get_field(name)) defaults.push_back(*field);
  }
  QueryParser parser(schema, defaults, index.tokenizers());
  // Needed for the query text with regular expressions between slashes.
  parser.allow_regexes();
  std::vector<std::unique_ptr<Query>> queries;
  for (const char* text : kQueryTexts) {
    auto query = parse_query(parser, text);
    // A text that does not parse, such as one naming a field that is gone, adds neither a query
    // nor an error. The list can therefore be shorter for a damaged schema.
    if (query) queries.push_back(std::move(*query));
  }
  if (body) {
    // One edit turns "wolv" into "wolf". The next query allows no edits, but as a prefix "he"
    // still reaches "heron".
    queries.push_back(std::make_unique<FuzzyTermQuery>(Term::from_field_text(*body, "wolv"), 1, true));
    queries.push_back(std::make_unique<FuzzyTermQuery>(Term::from_field_text(*body, "he"), 0, true, true));  // prefix
  }
  // These are added by name without asking the schema, so a missing field is met by the query
  // itself when it runs.
  queries.push_back(std::make_unique<ExistsQuery>("n", false));
  queries.push_back(std::make_unique<ExistsQuery>("attrs", true));
  queries.push_back(std::make_unique<ExistsQuery>("title", false));
  return queries;
}

void delete_sweep_documents(IndexWriter& writer) {
  // The position of `n` in the corpus schema, not looked up by name; inserting a field before it
  // there would aim the deletes elsewhere.
  const Field n(3);
  // Visits 400, 407 and so on up to 694, which is 43 of the 300 documents in the second batch.
  for (std::uint64_t k = 400; k < 700; k += 7) writer.delete_term(Term::from_field_u64(n, k));
}

void exercise_index(const Index& index, ExerciseTally& tally) {
  // Manual reloading fits an index that gets no new commit while it is being exercised.
  auto reader = IndexReaderBuilder{index, ReloadMode::Manual}.try_build();
  tally_result(reader.has_value(), tally);
  if (reader) {
    const Searcher searcher = reader->searcher();
    for (const auto& query : sweep_queries(index)) {
      auto top = top_score_search(searcher, *query, 10);
      tally_result(top.has_value(), tally);
      tally_result(query->count(searcher).has_value(), tally);
      // Explaining needs the address of a real hit, so a query that failed or matched nothing adds
      // two tally entries instead of three.
      if (top && !top->empty()) {
        tally_result(query->explain(searcher, DocAddress{top->front().segment_ord, top->front().doc_id}).has_value(),
                     tally);
      }
    }
    tally_result(read_every_document(searcher).has_value(), tally);
    read_fast_fields(searcher, tally);
  }
  // Outside the reader's branch on purpose: the merge opens the segments itself and is tried even
  // if the reader failed.
  merge_all(index, tally);
}

}  // namespace quarrix::sweep

namespace quarrix::sweep {

IndexAnswers answers_of(const Index& index) {
  IndexAnswers out;
  auto reader = IndexReaderBuilder{index, ReloadMode::Manual}.try_build();
  if (reader) {
    const Searcher searcher = reader->searcher();
    // Set before the loop, so `counts` is present whenever a reader opened; a single failed query
    // is an absent entry that keeps its position.
    out.counts.emplace();
    for (const auto& query : sweep_queries(index)) out.counts->push_back(value_or_nothing(query->count(searcher)));
    out.documents = value_or_nothing(alive_documents(searcher));
    out.fast_values = value_or_nothing(alive_fast_values(searcher));
  }
  out.merged = value_or_nothing(merged_documents(index));
  return out;
}

// An absent part is an honest refusal and passes. With a true count of 280, a damaged count of 281
// is reported, and a missing count is not.
std::optional<std::string> wrong_answer(const IndexAnswers& damaged, const IndexAnswers& truth, bool every_answer) {
  // Checked first because it applies to every kind of damage. The contents are compared but the
  // message gives only sizes, so the two numbers can be equal when a document differs.
  if (damaged.merged && damaged.merged != truth.merged) {
    return "the merge wrote " + std::to_string(damaged.merged->size()) + " documents, other than the " +
           std::to_string(truth.merged ? truth.merged->size() : 0) + " true ones";
  }
  // Damage to the store's own bytes stops here, so for it only the merge is held to the true
  // answer.
  if (!every_answer) return std::nullopt;
  if (damaged.counts && truth.counts) {
    // Checked before the loop, which uses one index for both lists.
    if (damaged.counts->size() != truth.counts->size()) return std::string("another set of queries");
    for (std::size_t q = 0; q < damaged.counts->size(); ++q) {
      const auto& got = (*damaged.counts)[q];
      if (got && got != (*truth.counts)[q]) {
        return "query " + std::to_string(q) + " counted " + std::to_string(*got) + " instead of " +
               std::to_string((*truth.counts)[q].value_or(0));
      }
    }
  }
  // Any difference in bytes, number or order counts, not just the size named in the message.
  if (damaged.documents && damaged.documents != truth.documents) {
    return "stored documents: " + std::to_string(damaged.documents->size()) + " instead of " +
           std::to_string(truth.documents ? truth.documents->size() : 0);
  }
  if (damaged.fast_values && damaged.fast_values != truth.fast_values) {
    return "fast-field values: " + std::to_string(damaged.fast_values->size()) + " instead of " +
           std::to_string(truth.fast_values ? truth.fast_values->size() : 0);
  }
  return std::nullopt;
}

}  // namespace quarrix::sweep
