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

void tally_result(bool ok, ExerciseTally& tally) { ++(ok ? tally.answered : tally.errors); }

std::vector<std::unique_ptr<Query>> sweep_queries(const Index& index) {
  // A damaged meta.json may have renamed or dropped the fields.
  const Schema& schema = index.schema();
  const auto body = schema.get_field("body");
  std::vector<Field> defaults;
  for (const char* name : {"body", "title"}) {
    if (auto field = schema.get_field(name)) defaults.push_back(*field);
  }
  QueryParser parser(schema, defaults, index.tokenizers());
  parser.allow_regexes();
  std::vector<std::unique_ptr<Query>> queries;
  for (const char* text : kQueryTexts) {
    auto query = parse_query(parser, text);
    if (query) queries.push_back(std::move(*query));
  }
  if (body) {
    queries.push_back(std::make_unique<FuzzyTermQuery>(Term::from_field_text(*body, "wolv"), 1, true));
    queries.push_back(std::make_unique<FuzzyTermQuery>(Term::from_field_text(*body, "he"), 0, true, true));  // prefix
  }
  queries.push_back(std::make_unique<ExistsQuery>("n", false));
  queries.push_back(std::make_unique<ExistsQuery>("attrs", true));
  queries.push_back(std::make_unique<ExistsQuery>("title", false));
  return queries;
}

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
            for (DocId doc = 0; doc < segment->max_doc(); ++doc) {
              if constexpr (std::is_same_v<C, columnar::DictionaryColumn>) {
                std::vector<std::uint8_t> bytes;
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

void merge_all(const Index& index, ExerciseTally& tally) {
  auto segments = index.searchable_segments();
  tally_result(segments.has_value(), tally);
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

void delete_sweep_documents(IndexWriter& writer) {
  const Field n(3);
  for (std::uint64_t k = 400; k < 700; k += 7) writer.delete_term(Term::from_field_u64(n, k));
}

void exercise_index(const Index& index, ExerciseTally& tally) {
  auto reader = IndexReaderBuilder{index, ReloadMode::Manual}.try_build();
  tally_result(reader.has_value(), tally);
  if (reader) {
    const Searcher searcher = reader->searcher();
    for (const auto& query : sweep_queries(index)) {
      auto top = top_score_search(searcher, *query, 10);
      tally_result(top.has_value(), tally);
      tally_result(query->count(searcher).has_value(), tally);
      if (top && !top->empty()) {
        tally_result(query->explain(searcher, DocAddress{top->front().segment_ord, top->front().doc_id}).has_value(),
                     tally);
      }
    }
    tally_result(read_every_document(searcher).has_value(), tally);
    read_fast_fields(searcher, tally);
  }
  merge_all(index, tally);
}

}  // namespace quarrix::sweep
