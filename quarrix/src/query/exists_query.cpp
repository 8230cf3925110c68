/*
 * Finds the documents that hold a value in a fast field. The query checks the field against the
 * schema and passes its name and type code to a weight, which opens the matching columns of one
 * segment at a time. Columns without values are dropped, and what is left decides the scorer:
 * nothing, every document, a lazy probe of a few columns, or a bit set filled up front. Explaining
 * a document runs that same scorer, so both follow the same matching rules.
 */
#include "quarrix/src/query/exists_query.hpp"

#include "quarrix/common/bit_set_doc_set.hpp"
#include "quarrix/src/error/diagnostic_form.hpp"
#include "quarrix/src/index/segment_reader.hpp"
#include "quarrix/src/query/all_query.hpp"
#include "quarrix/src/query/constant_scorer.hpp"
#include "quarrix/src/query/field_tests.hpp"

namespace quarrix {
namespace {

// The reference points into the column, so it must not outlive it.
const columnar::ColumnIndex& index_of(const columnar::TypedColumn& column) {
  return std::visit(
      [](const auto& c) -> const columnar::ColumnIndex& {
        using C = std::decay_t<decltype(c)>;
        // A dictionary column keeps its index on the column of ordinals, not on itself.
        if constexpr (std::is_same_v<C, columnar::DictionaryColumn>) {
          return c.ordinal_column().index;
        } else {
          return c.index;
        }
      },
      column.variant());
}

// Every document of the column that has a value, below max_doc (ids from damaged bytes past the
// segment are dropped, never used as bit positions).
void set_documents(const columnar::ColumnIndex& index, std::uint32_t max_doc, BitSet& bits) {
  // BitSet positions stop at max_doc, so each branch below goes through this check.
  const auto put = [&](std::uint32_t d) {
    if (d < max_doc) bits.insert(d);
  };
  // Full and Empty indexes match no branch and would add nothing; the scorer has dealt with both
  // before it calls this.
  if (const auto* optional = std::get_if<columnar::OptionalIndex>(&index.variant())) {
    for (std::uint32_t d : optional->docs(0, optional->num_non_null())) put(d);
  } else if (const auto* multi = std::get_if<columnar::MultivaluedIndex>(&index.variant())) {
    if (multi->optional_index()) {
      const auto& o = *multi->optional_index();
      for (std::uint32_t d : o.docs(0, o.num_non_null())) {
        if (multi->has_value(d)) put(d);
      }
    } else {
      // Start rows hold one entry more than there are documents, since a document's values end
      // where the next one's begin: 4 rows cover documents 0 to 2. Writing the test as d + 1 < n
      // also keeps n = 0 from wrapping around.
      const std::uint32_t n = multi->start_rows()->num_rows();
      for (std::uint32_t d = 0; d + 1 < n && d < max_doc; ++d) {
        if (multi->has_value(d)) put(d);
      }
    }
  }
}

}  // namespace

std::string ExistsQuery::fmt() const {
  return "ExistsQuery { field_name: " + quoted_text(field_name_) +
         ", json_subpaths: " + (json_subpaths_ ? "true" : "false") + " }";
}

// An unknown field or one that is not fast fails here, before any segment is opened.
Result<std::unique_ptr<QueryWeight>> ExistsQuery::weight(const ScoringMode& mode) const {
  const auto found = mode.schema().find_field(field_name_);
  if (!found) return fail(QuarrixError::field_not_found(field_name_));
  const FieldEntry& entry = mode.schema().get_field_entry(found->first);
  if (!entry.is_fast()) {
    return fail(QuarrixError::schema_error("Field " + field_name_ + " is not a fast field."));
  }
  return std::unique_ptr<QueryWeight>(std::make_unique<ExistsWeight>(field_name_, json_subpaths_, entry_type_code(entry)));
}

Result<std::unique_ptr<Scorer>> ExistsWeight::scorer(const SegmentReader& reader, Score boost) const {
  const FastFieldReaders& readers = reader.fast_fields();
  auto name = readers.resolve_column_name(field_name_);
  if (!name) return fail(std::move(name.error()));
  std::vector<columnar::ColumnHandle> handles;
  // When the name resolves to no column, the handles stay empty and the result is an EmptyScorer,
  // not an error.
  if (*name) {
    auto exact = readers.columnar().read_columns(**name);
    if (!exact) return fail(QuarrixError(std::move(exact.error())));
    handles = std::move(*exact);
    // Sub-path columns are added to the exact ones, so a document matches through either.
    if (type_code_ == 'j' && json_subpaths_) {
      auto below = readers.columnar().read_path_columns(**name);
      if (!below) return fail(QuarrixError(std::move(below.error())));
      handles.insert(handles.end(), below->begin(), below->end());
    }
  }
  std::vector<columnar::ColumnIndex> indexes;
  bool any_full = false;
  for (const auto& handle : handles) {
    auto column = columnar::TypedColumn::open(handle);
    if (!column) return fail(QuarrixError(std::move(column.error())));
    const columnar::ColumnIndex& index = index_of(*column);
    if (std::holds_alternative<columnar::ColumnIndex::Empty>(index.variant())) continue;
    any_full = any_full || std::holds_alternative<columnar::ColumnIndex::Full>(index.variant());
    // The index is copied because the column it belongs to ends with this iteration.
    indexes.push_back(index);
  }
  if (indexes.empty()) return std::unique_ptr<Scorer>(std::make_unique<EmptyScorer>());
  // One full column already matches every document, so the other columns cannot add any.
  if (any_full) {
    if (boost == 1.0F) return std::unique_ptr<Scorer>(std::make_unique<AllDocSet>(reader.max_doc()));
    return std::unique_ptr<Scorer>(std::make_unique<ConstantScorer<AllDocSet>>(AllDocSet(reader.max_doc()), boost));
  }
  // Up to three columns are probed document by document as the scorer moves; from four on, each
  // column is walked once into a bit set.
  if (indexes.size() < 4) {
    return std::unique_ptr<Scorer>(std::make_unique<ExistsDocSet>(std::move(indexes), reader.max_doc(), boost));
  }
  BitSet bits = BitSet::with_max_value(reader.max_doc());
  for (const auto& index : indexes) set_documents(index, reader.max_doc(), bits);
  return std::unique_ptr<Scorer>(std::make_unique<BitSetScorer>(BitSetDocSet(std::move(bits)), boost));
}

// A fresh scorer is needed for each call, because seek does not move backwards.
Result<ScoreExplanation> ExistsWeight::explain(const SegmentReader& reader, DocId doc) const {
  auto scorer = this->scorer(reader, 1.0F);
  if (!scorer) return fail(std::move(scorer.error()));
  if ((*scorer)->seek(doc) != doc) return fail(does_not_match(doc));
  return ScoreExplanation("ExistsQuery", 1.0F);
}

// Returns the first document at or after `from` with a value in at least one column. With columns
// holding {1, 4} and {2} and max_doc 5, from 2 gives 2, from 3 gives 4 and from 5 gives
// TERMINATED_DOC.
DocId ExistsDocSet::next_match(DocId from) const {
  for (DocId d = from; d < max_doc_; ++d) {
    for (const auto& c : columns_) {
      if (c.has_value(d)) return d;
    }
  }
  return TERMINATED_DOC;
}

}  // namespace quarrix
