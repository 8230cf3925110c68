/*
 * Reduces an index to rows and query answers that can be compared whatever its segment layout and
 * document ids. rows_of builds one row per live document from its stored bytes and fast-field
 * values, then runs the sweep queries and records each hit as the row of the document it found.
 * All these lists are sorted, so only contents and multiplicity count. difference then puts the
 * first mismatch between two such results into words.
 */
#include "quarrix-extension/quarrix-client/merge_sweep/merge_answers.hpp"

#include <algorithm>
#include <cstring>
#include <map>
#include <type_traits>

#include "quarrix/columnar/reader/columnar_reader.hpp"
#include "quarrix/columnar/reader/typed_column.hpp"
#include "quarrix/corruption_sweep/sweep_queries.hpp"
#include "quarrix/src/index/index_reader.hpp"
#include "quarrix/src/query/top_score_search.hpp"
#include "quarrix/src/store/store_reader.hpp"

namespace quarrix::merge_sweep {
namespace {

// Far more than the sweep index holds: every match is a hit.
constexpr std::uint64_t kEveryHit = 100000;

template <typename T>
void append_raw(std::string& out, const T& value) {
  static_assert(std::is_trivially_copyable_v<T>);
  char bytes[sizeof(T)];
  std::memcpy(bytes, &value, sizeof(T));
  out.append(bytes, sizeof(T));
}

// Per document of the segment, the values of every fast-field column, columns in name order.
Result<std::vector<std::string>> fast_values(const SegmentReader& segment) {
  // One entry per document id, deleted ones included, so the caller can index it by id.
  std::vector<std::string> out(segment.max_doc());
  auto columns = segment.fast_fields().columnar().enumerate_columns();
  if (!columns) return fail(QuarrixError(std::move(columns.error())));
  // A fixed column order keeps rows from two indexes comparable.
  std::sort(columns->begin(), columns->end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [name, handle] : *columns) {
    auto column = columnar::TypedColumn::open(handle);
    if (!column) return fail(QuarrixError(std::move(column.error())));
    for (DocId doc = 0; doc < segment.max_doc(); ++doc) {
      std::string& row = out[doc];
      // The name is written even when the document has no value in the column.
      row += "|" + name + "=";
      // The visitor returns nothing, so a failed lookup is carried out of it here.
      std::optional<QuarrixError> error;
      std::visit(
          [&](const auto& c) {
            using C = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<C, columnar::DictionaryColumn>) {
              std::vector<std::uint8_t> bytes;
              // Ordinals depend on the column's own dictionary, so the terms themselves are
              // written. The ';' keeps "ab", "c" apart from "a", "bc".
              for (std::uint64_t ord : c.ordinal_column().values_for_doc(doc)) {
                auto found = c.bytes_for_ord(ord, bytes);
                if (!found) {
                  error = QuarrixError(std::move(found.error()));
                  return;
                }
                row.append(bytes.begin(), bytes.end());
                row += ';';
              }
            } else {
              using V = typename decltype(c.values_for_doc(doc))::value_type;
              for (V v : c.values_for_doc(doc)) append_raw(row, v);
            }
          },
          column->variant());
      if (error) return fail(std::move(*error));
    }
  }
  return out;
}

}  // namespace

Result<IndexRows> rows_of(const Index& index) {
  auto reader = IndexReaderBuilder{index, ReloadMode::Manual}.try_build();
  if (!reader) return fail(std::move(reader.error()));
  // The rows and the queries below all use this one searcher, so the hits' addresses match the
  // map's keys.
  const Searcher searcher = reader->searcher();
  IndexRows out;
  std::map<std::pair<std::uint32_t, DocId>, std::string> by_address;
  for (std::uint32_t ord = 0; ord < searcher.segment_readers().size(); ++ord) {
    const SegmentReader& segment = searcher.segment_reader(ord);
    auto fast = fast_values(segment);
    if (!fast) return fail(std::move(fast.error()));
    for (DocId doc = 0; doc < segment.max_doc(); ++doc) {
      // Skipped so that an index still holding deleted documents can equal one that has dropped
      // them.
      if (segment.is_deleted(doc)) continue;
      auto bytes = searcher.store_reader(ord).get_document_bytes(doc);
      if (!bytes) return fail(std::move(bytes.error()));
      std::string row(bytes->as_slice().begin(), bytes->as_slice().end());
      row += (*fast)[doc];
      // The map takes a copy; the row is moved away only on the next line.
      by_address.emplace(std::pair{ord, doc}, row);
      out.rows.push_back(std::move(row));
    }
  }
  std::sort(out.rows.begin(), out.rows.end());
  // Hits are stored in query order, which lets difference pair the lists by position.
  for (const auto& query : sweep::sweep_queries(index)) {
    auto top = top_score_search(searcher, *query, kEveryHit);
    if (!top) return fail(std::move(top.error()));
    auto& hits = out.hits.emplace_back();
    for (const ScoredDoc& hit : *top) {
      const auto it = by_address.find({hit.segment_ord, hit.doc_id});
      if (it == by_address.end()) return fail(QuarrixError::data_corruption("a query matched a deleted or missing document"));
      hits.push_back(it->second);
    }
    // Drops the ranking, so differing scores or ties do not count as a difference.
    std::sort(hits.begin(), hits.end());
  }
  return out;
}

// Row counts and contents are compared before the hits, because hits are made of rows and would
// differ along with them.
std::string difference(const IndexRows& got, const IndexRows& want) {
  if (got.rows.size() != want.rows.size()) {
    return std::to_string(got.rows.size()) + " rows instead of " + std::to_string(want.rows.size());
  }
  if (got.rows != want.rows) return "rows of other contents";
  if (got.hits.size() != want.hits.size()) return "another set of queries";
  for (std::size_t q = 0; q < got.hits.size(); ++q) {
    // Only the first differing query is reported. With equal counts the text reads, for example,
    // "query 2 matched 5 rows instead of 5, other ones".
    if (got.hits[q] == want.hits[q]) continue;
    return "query " + std::to_string(q) + " matched " + std::to_string(got.hits[q].size()) + " rows instead of " +
           std::to_string(want.hits[q].size()) + (got.hits[q].size() == want.hits[q].size() ? ", other ones" : "");
  }
  return "no difference";
}

}  // namespace quarrix::merge_sweep
