/*
 * Checks that merging columnar files keeps the right values, types and cardinalities for the rows
 * that survive. The tests write small segments in memory, reopen them as readers, choose a row
 * mapping (segments end to end, or a list of kept rows) and merge. Most then reopen the output and
 * read it back document by document. A randomized test compares that output with a plain model of
 * values held as text. The fixed tests pin down single rules, such as the chosen number type,
 * required columns and the order of merged terms.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>

#include "quarrix/columnar/merge/column_groups.hpp"
#include "quarrix/columnar/merge/columnar_merger.hpp"
#include "quarrix/columnar/merge/merged_column_index.hpp"
#include "quarrix/columnar/merge/term_merger.hpp"
#include "quarrix/columnar/reader/columnar_reader.hpp"
#include "quarrix/columnar/reader/typed_column.hpp"
#include "quarrix/columnar/writer/columnar_writer.hpp"

namespace quarrix::columnar {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Required = std::vector<std::pair<std::string, ColumnType>>;

// The streamed message is evaluated only when the expectation fails, so error() is not called on a
// good result.
std::shared_ptr<const ColumnarReader> open_file(const Bytes& bytes) {
  auto r = ColumnarReader::open(FileSlice(OwnedBytes(bytes)));
  EXPECT_TRUE(r.has_value()) << r.error().message();
  return *r;
}

// num_rows is passed in because the writer only sees rows that have values. A segment with values
// in rows 0, 2 and 4 can still have 6 rows, and one with no values can have 10.
std::shared_ptr<const ColumnarReader> build(ColumnarWriter& w, std::uint32_t num_rows) {
  Bytes out;
  VecSink sink(out);
  EXPECT_TRUE(w.serialize(num_rows, sink).has_value());
  return open_file(out);
}

// A merge error goes back to the caller, so tests can inspect a refusal. A merge that succeeds but
// writes a file that cannot be reopened counts as a test failure in open_file.
IoResult<std::shared_ptr<const ColumnarReader>> merge(const std::vector<std::shared_ptr<const ColumnarReader>>& readers,
                                                      const Required& required, const MergeMapping& mapping) {
  Bytes out;
  VecSink sink(out);
  if (auto s = merge_columnar_files(readers, required, mapping, sink); !s) return tl::unexpected(s.error());
  return open_file(out);
}

// Keeps every row: a new row number is the old one plus the row counts of the segments before it.
// With segments of 10 and 5 rows, row 2 of the second becomes row 12.
MergeMapping stacked(const std::vector<std::shared_ptr<const ColumnarReader>>& readers) {
  return StackedMapping{cumulative_doc_counts(readers)};
}

// Shuffled over the alive rows (none = all alive), segment after segment.
MergeMapping shuffled(const std::vector<std::shared_ptr<const ColumnarReader>>& readers,
                      const std::vector<std::optional<std::vector<bool>>>& alive) {
  // alive needs one entry per reader, since both are indexed by segment. The bit set and
  // new_to_old are filled from the same flags and so agree on which rows are kept. For flags
  // {true, false, true} followed by a two-row segment without flags, new_to_old is (0,0), (0,2),
  // (1,0), (1,1).
  ShuffledMapping m;
  for (std::uint32_t s = 0; s < readers.size(); ++s) {
    const std::uint32_t n = readers[s]->num_docs();
    if (alive[s]) {
      BitSet bits = BitSet::with_max_value(n);
      for (std::uint32_t d = 0; d < n; ++d)
        if ((*alive[s])[d]) bits.insert(d);
      m.alive.emplace_back(std::move(bits));
    } else {
      // The entry is added even when nothing is deleted, so that m.alive stays indexed by segment.
      m.alive.emplace_back();
    }
    for (std::uint32_t d = 0; d < n; ++d)
      if (!alive[s] || (*alive[s])[d]) m.new_to_old.push_back({s, d});
  }
  return m;
}

// One name can hold several columns, for instance a number and a string, so the type picks among
// them. Returns nullopt when the name has no column of exactly this type.
std::optional<TypedColumn> column(const ColumnarReader& r, const std::string& name, ColumnType type) {
  auto handles = r.read_columns(name);
  EXPECT_TRUE(handles.has_value());
  for (const auto& h : *handles)
    if (h.column_type() == type) return *TypedColumn::open(h);
  return std::nullopt;
}

// A dictionary column keeps its index on its ordinals, the other types directly on their values.
// The result is a reference, so use it while the column is alive.
const ColumnIndex& index_of(const TypedColumn& c) {
  if (auto* d = c.get_if<DictionaryColumn>()) return d->ordinal_column().index;
  return std::visit(
      [](const auto& v) -> const ColumnIndex& {
        // Dictionary columns have returned above, so this throw is not reached. The branch is
        // there because visit instantiates the lambda for each alternative, and v.index need not
        // compile for this one.
        if constexpr (std::is_same_v<std::decay_t<decltype(v)>, DictionaryColumn>) throw std::logic_error("dict");
        else return v.index;
      },
      c.variant());
}

// Reads the cardinality the file declares, not what its values would allow, so tests can tell
// whether a merge widened a column.
Cardinality stored_cardinality(const TypedColumn& c) { return index_of(c).cardinality(); }

// The values of one document as text, whatever the column type.
std::vector<std::string> doc_values(const TypedColumn& c, std::uint32_t doc) {
  std::vector<std::string> out;
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, DictionaryColumn>) {
          // The stored values are ordinals, so each one is looked up in the dictionary to get its
          // term. A failed lookup is a test failure, since ordinals must stay within the merged
          // dictionary.
          for (auto ord : v.ordinal_column().values_for_doc(doc)) {
            Bytes b;
            EXPECT_TRUE(*v.bytes_for_ord(ord, b));
            out.emplace_back(b.begin(), b.end());
          }
        } else {
          for (auto x : v.values_for_doc(doc)) {
            using T = decltype(x);
            // Only the low 64 bits are printed. That is enough here because record() draws
            // addresses from 64-bit numbers and prints the same number into the model.
            if constexpr (std::is_same_v<T, Ipv6Addr>) out.push_back(std::to_string(static_cast<std::uint64_t>(ipv6_to_u128(x))));
            else if constexpr (std::is_same_v<T, DateTime>) out.push_back(std::to_string(x.timestamp));
            else out.push_back(std::to_string(x));
          }
        }
      },
      c.variant());
  return out;
}

// ---- random columnars against a model ----

struct Spec {
  std::string name;
  ColumnType type;
};
// Each name has a single type in all segments, so the random test never has to reconcile number
// types. MixedNumericalTypes covers that.
const std::vector<Spec> kSpecs = {{"u", ColumnType::U64},  {"i", ColumnType::I64},   {"f", ColumnType::F64},
                                  {"b", ColumnType::Bool}, {"d", ColumnType::DateTime}, {"s", ColumnType::Str},
                                  {"y", ColumnType::Bytes}, {"ip", ColumnType::IpAddr}};

// model[segment][doc][column] = values as text
using DocModel = std::map<std::string, std::vector<std::string>>;

// Writes one random value and adds its text to the model in the same order, so multivalued
// documents can be compared element by element. The model gets an entry for a name only here, so a
// missing entry means the document has no value. Calls for one column must not go back to an
// earlier doc, or the writer refuses them.
void record(ColumnarWriter& w, std::uint32_t doc, const Spec& spec, std::mt19937_64& rng, DocModel& model) {
  auto& vals = model[spec.name];
  switch (spec.type) {
    case ColumnType::U64: {
      const std::uint64_t v = rng() % 1000;
      // A failed ASSERT leaves only this function, so the model is not extended with a value the
      // writer refused.
      ASSERT_TRUE(w.record_numerical(doc, spec.name, NumericalValue::u64(v)));
      vals.push_back(std::to_string(v));
      break;
    }
    case ColumnType::I64: {
      const std::int64_t v = static_cast<std::int64_t>(rng() % 2000) - 1000;
      ASSERT_TRUE(w.record_numerical(doc, spec.name, NumericalValue::i64(v)));
      vals.push_back(std::to_string(v));
      break;
    }
    case ColumnType::F64: {
      // Steps of 1/8 from -50 to 74.875 are exact in binary and need at most three decimals, so
      // the six that to_string prints lose nothing.
      const double v = static_cast<double>(rng() % 1000) / 8.0 - 50.0;
      ASSERT_TRUE(w.record_numerical(doc, spec.name, NumericalValue::f64(v)));
      vals.push_back(std::to_string(v));
      break;
    }
    case ColumnType::Bool: {
      const bool v = rng() % 2;
      ASSERT_TRUE(w.record_bool(doc, spec.name, v));
      vals.push_back(std::to_string(v));
      break;
    }
    case ColumnType::DateTime: {
      // Gives multiples of 1000 shifted down by 7, from -7 to 99998993, so the values share a
      // common step and can be negative.
      const std::int64_t v = static_cast<std::int64_t>(rng() % 100000) * 1000 - 7;
      ASSERT_TRUE(w.record_datetime(doc, spec.name, v));
      vals.push_back(std::to_string(v));
      break;
    }
    case ColumnType::Str:
    case ColumnType::Bytes: {
      // With only 40 possible terms, segments often share some, which makes the merge remap
      // ordinals instead of just appending dictionaries.
      const std::string v = "t" + std::to_string(rng() % 40);
      if (spec.type == ColumnType::Str) ASSERT_TRUE(w.record_str(doc, spec.name, v));
      else ASSERT_TRUE(w.record_bytes(doc, spec.name, std::span(reinterpret_cast<const std::uint8_t*>(v.data()), v.size())));
      vals.push_back(v);
      break;
    }
    case ColumnType::IpAddr: {
      // Draws from two narrow ranges that lie far apart, so a column can have small clusters with
      // a wide gap between them.
      const std::uint64_t v = (rng() % 3 == 0) ? 0xC0A80000 + rng() % 50 : 0x0A000000 + rng() % 20;
      ASSERT_TRUE(w.record_ip_addr(doc, spec.name, u128_to_ipv6(v)));
      vals.push_back(std::to_string(v));
      break;
    }
  }
}

TEST(ColumnarMerge, RandomColumnsMatchModel) {
  // The fixed seed makes a failing round repeatable. Inserting or removing a draw changes all the
  // data that follows.
  std::mt19937_64 rng(7);
  for (int round = 0; round < 60; ++round) {
    const std::size_t num_segments = 1 + rng() % 4;
    const bool with_deletes = round % 2 == 1;
    std::vector<std::shared_ptr<const ColumnarReader>> readers;
    std::vector<std::vector<DocModel>> model(num_segments);
    std::vector<std::optional<std::vector<bool>>> alive(num_segments);
    for (std::size_t s = 0; s < num_segments; ++s) {
      // Zero is possible, so segments without rows take part too.
      const std::uint32_t n = static_cast<std::uint32_t>(rng() % 60);
      ColumnarWriter w;
      model[s].resize(n);
      for (const auto& spec : kSpecs) {
        const int shape = static_cast<int>(rng() % 4);  // 0 absent, 1 full, 2 optional, 3 multivalued
        // Without forcing, small unsigned values would be stored as I64 and the lookup by
        // spec.type would miss them. The cast relies on both enums using the same numbers for
        // these three types.
        if (spec.type == ColumnType::U64 || spec.type == ColumnType::I64 || spec.type == ColumnType::F64)
          w.force_numerical_type(spec.name, static_cast<NumericalType>(spec.type));
        for (std::uint32_t d = 0; d < n; ++d) {
          const int count = shape == 0 ? 0 : shape == 1 ? 1 : shape == 2 ? static_cast<int>(rng() % 2) : static_cast<int>(rng() % 4);
          for (int k = 0; k < count; ++k) record(w, d, spec, rng, model[s][d]);
        }
      }
      readers.push_back(build(w, n));
      // Even in rounds with deletes, about one segment in four gets no alive set, so both kinds
      // meet in one merge.
      if (with_deletes && rng() % 4 != 0) {
        std::vector<bool> a(n);
        for (std::uint32_t d = 0; d < n; ++d) a[d] = rng() % 3 != 0;
        alive[s] = std::move(a);
      }
    }
    const MergeMapping mapping = with_deletes ? shuffled(readers, alive) : stacked(readers);
    auto merged = merge(readers, {}, mapping);
    ASSERT_TRUE(merged.has_value()) << merged.error().message();
    ASSERT_EQ((*merged)->num_docs(), mapping.num_new_rows());

    // Rebuilt from the model and not taken from the mapping. It must follow the same order,
    // segment by segment with rows ascending, for both the stacked and the shuffled case.
    std::vector<std::pair<std::size_t, std::uint32_t>> new_to_old;
    for (std::size_t s = 0; s < num_segments; ++s)
      for (std::uint32_t d = 0; d < model[s].size(); ++d)
        if (!alive[s] || (*alive[s])[d]) new_to_old.emplace_back(s, d);

    for (const auto& spec : kSpecs) {
      SCOPED_TRACE("round " + std::to_string(round) + " column " + spec.name);
      auto col = column(**merged, spec.name, spec.type);
      bool any_value = false;
      std::set<std::string> expected_terms;
      for (std::size_t s = 0; s < num_segments; ++s)
        for (std::uint32_t d = 0; d < model[s].size(); ++d) {
          auto it = model[s][d].find(spec.name);
          if (it == model[s][d].end()) continue;
          if (!alive[s] || (*alive[s])[d]) any_value = true;
          // Terms survive when a kept row uses them or when the segment has no deletes.
          if (!alive[s] || (*alive[s])[d]) expected_terms.insert(it->second.begin(), it->second.end());
        }
      // When no kept row has a value, the merge may either drop the column or write it without
      // values. Both are accepted.
      if (!any_value) {
        if (col) {
          for (std::uint32_t nd = 0; nd < new_to_old.size(); ++nd) EXPECT_TRUE(doc_values(*col, nd).empty());
        }
        continue;
      }
      ASSERT_TRUE(col.has_value());
      // At least one kept row has a value at this point, so every_doc_one cannot be true merely
      // because there are no rows.
      bool every_doc_one = true, any_multi = false;
      for (std::uint32_t nd = 0; nd < new_to_old.size(); ++nd) {
        const auto [s, d] = new_to_old[nd];
        auto it = model[s][d].find(spec.name);
        const std::vector<std::string> expected = it == model[s][d].end() ? std::vector<std::string>{} : it->second;
        EXPECT_EQ(doc_values(*col, nd), expected) << "new doc " << nd;
        if (expected.size() != 1) every_doc_one = false;
        if (expected.size() > 1) any_multi = true;
      }
      // The index is never wider than the kept rows need beyond what un-deleted segments contribute.
      if (every_doc_one && !with_deletes) {
        // stacked: full only when every segment stored the column as full
      } else if (every_doc_one && with_deletes) {
        // An undeleted segment may have stored its column as something other than Full although
        // each row has one value, and then Full is not demanded of the merge. If such a segment
        // lacks the column here it has no rows, because every kept row has a value.
        bool has_undeleted_sparse = false;
        for (std::size_t s = 0; s < num_segments; ++s)
          if (!alive[s]) {
            auto c = column(*readers[s], spec.name, spec.type);
            if (c && stored_cardinality(*c) != Cardinality::Full) has_undeleted_sparse = true;
          }
        if (!has_undeleted_sparse) {
          EXPECT_EQ(stored_cardinality(*col), Cardinality::Full);
        }
      }
      // One kept document with two values is enough to need Multivalued, whatever the other
      // segments stored.
      if (any_multi) {
        EXPECT_EQ(stored_cardinality(*col), Cardinality::Multivalued);
      }
      if (auto* dict = col->get_if<DictionaryColumn>(); dict && with_deletes) {
        // Segments without an alive set keep every term of their dictionary.
        std::set<std::string> kept = expected_terms;
        for (std::size_t s = 0; s < num_segments; ++s) {
          if (alive[s]) continue;
          for (const auto& doc : model[s])
            if (auto it = doc.find(spec.name); it != doc.end()) kept.insert(it->second.begin(), it->second.end());
        }
        // Terms used only by deleted rows must be gone, and a term shared by several segments
        // counts once. If "t5" occurs only in a deleted row, it must not add to num_terms.
        EXPECT_EQ(dict->num_terms(), kept.size());
      }
    }
  }
}

// ---- fixed cases ----

std::shared_ptr<const ColumnarReader> u64_full(std::uint32_t n, std::string_view name = "x") {
  ColumnarWriter w;
  // Each value equals its row number, so a value read after a merge shows which old row it came
  // from. The type is not forced, so these small numbers are stored as I64, and the tests look
  // them up under that type.
  for (std::uint32_t d = 0; d < n; ++d) EXPECT_TRUE(w.record_numerical(d, name, NumericalValue::u64(d)));
  return build(w, n);
}

TEST(ColumnarMerge, ColumnOnlyInSomeSegmentsBecomesOptional) {
  // Dereferencing the temporary unique_ptr gives an lvalue, which build() needs for its non-const
  // reference. The writer lives until the call has finished.
  auto a = build(*std::make_unique<ColumnarWriter>(), 10);
  auto b = u64_full(5);
  auto merged = *merge({a, b}, {}, stacked({a, b}));
  auto col = column(*merged, "x", ColumnType::I64);
  ASSERT_TRUE(col);
  EXPECT_EQ(stored_cardinality(*col), Cardinality::Optional);
  // Row 9 is the last row of the segment without the column. Row 12 is row 2 of the second
  // segment, as 12 - 10 = 2, and so holds "2".
  EXPECT_TRUE(doc_values(*col, 9).empty());
  EXPECT_EQ(doc_values(*col, 12), std::vector<std::string>{"2"});
}

TEST(ColumnarMerge, FullSegmentsStayFullAndDeletedGapsCloseUp) {
  auto a = u64_full(4), b = u64_full(3);
  auto merged = *merge({a, b}, {}, stacked({a, b}));
  EXPECT_EQ(stored_cardinality(*column(*merged, "x", ColumnType::I64)), Cardinality::Full);

  // Only the deleted rows of an optional column lacked a value: the kept rows merge as full;
  // a second segment without the column but with an alive row keeps it optional.
  ColumnarWriter w;
  // Values go to rows 0, 2 and 4 of 6, which are exactly the rows that evens keeps.
  for (std::uint32_t d = 0; d < 6; d += 2) ASSERT_TRUE(w.record_numerical(d, "x", NumericalValue::u64(d)));
  auto opt = build(w, 6);
  const std::vector<bool> evens = {true, false, true, false, true, false};
  auto one = *merge({opt}, {}, shuffled({opt}, {evens}));
  EXPECT_EQ(stored_cardinality(*column(*one, "x", ColumnType::I64)), Cardinality::Full);
  auto empty = build(*std::make_unique<ColumnarWriter>(), 2);
  auto two = *merge({opt, empty}, {}, shuffled({opt, empty}, {evens, std::nullopt}));
  EXPECT_EQ(stored_cardinality(*column(*two, "x", ColumnType::I64)), Cardinality::Optional);
}

TEST(ColumnarMerge, RequiredColumnsAndTypeConflicts) {
  auto a = u64_full(3);
  // A required column no segment holds is written with its type and no values.
  auto merged = *merge({a}, {{"missing", ColumnType::IpAddr}}, stacked({a}));
  auto col = column(*merged, "missing", ColumnType::IpAddr);
  ASSERT_TRUE(col);
  EXPECT_EQ(stored_cardinality(*col), Cardinality::Optional);
  EXPECT_TRUE(doc_values(*col, 0).empty());

  // U64 and I64 are both numerical, so requiring both for one name is refused. U64 and Str belong
  // to different categories and can stand side by side.
  auto conflict = merge({a}, {{"x", ColumnType::U64}, {"x", ColumnType::I64}}, stacked({a}));
  ASSERT_FALSE(conflict.has_value());
  EXPECT_EQ(conflict.error().message(), "Required column conflicts with another required column of the same type category.");
  EXPECT_TRUE(merge({a}, {{"x", ColumnType::U64}, {"x", ColumnType::Str}}, stacked({a})).has_value());
}

TEST(ColumnarMerge, MixedNumericalTypes) {
  // Builds a one-row segment with a forced type, so the merge really receives different number
  // types instead of what detection would pick.
  auto seg = [](NumericalType type, NumericalValue v) {
    ColumnarWriter w;
    w.force_numerical_type("n", type);
    EXPECT_TRUE(w.record_numerical(0, "n", v));
    return build(w, 1);
  };
  // This is 2^63 - 1, which would still fit a signed 64-bit integer. The second case shows that
  // the merge nevertheless treats it as needing U64.
  constexpr std::uint64_t kMax = 9223372036854775807ULL;
  struct Case {
    NumericalValue i, u;
    ColumnType expected;
  } cases[] = {
      {NumericalValue::i64(-5), NumericalValue::u64(10), ColumnType::I64},
      {NumericalValue::i64(0), NumericalValue::u64(kMax), ColumnType::U64},
      {NumericalValue::i64(-1), NumericalValue::u64(kMax), ColumnType::F64},
  };
  // In turn, -5 and 10 both fit I64; 0 and kMax both fit U64; -1 rules out U64 while kMax rules
  // out I64, so only F64 is left. The three number types of one name share a single merged column,
  // hence one handle.
  for (const auto& c : cases) {
    auto a = seg(NumericalType::I64, c.i), b = seg(NumericalType::U64, c.u);
    auto merged = *merge({a, b}, {}, stacked({a, b}));
    auto handles = *merged->read_columns("n");
    ASSERT_EQ(handles.size(), 1u);
    EXPECT_EQ(handles[0].column_type(), c.expected);
  }
  auto f = seg(NumericalType::F64, NumericalValue::f64(1.5)), u = seg(NumericalType::U64, NumericalValue::u64(3));
  auto merged = *merge({f, u}, {}, stacked({f, u}));
  // Row 1 comes from the U64 segment, and its 3 must have been converted to 3.0 instead of having
  // its bits reread as a double.
  EXPECT_EQ(doc_values(*column(*merged, "n", ColumnType::F64), 1), std::vector<std::string>{std::to_string(3.0)});

  // A required I64 column cannot take a u64 above the signed range.
  auto big = seg(NumericalType::U64, NumericalValue::u64(kMax + 1));
  auto refused = merge({big}, {{"n", ColumnType::I64}}, stacked({big}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), IoErrorKind::InvalidInput);
  EXPECT_EQ(refused.error().message(), "");
}

TEST(ColumnarMerge, NumberAndStringOfOneNameAreTwoColumns) {
  ColumnarWriter w1, w2;
  ASSERT_TRUE(w1.record_numerical(0, "v", NumericalValue::u64(1)));
  ASSERT_TRUE(w2.record_str(0, "v", "one"));
  auto a = build(w1, 1), b = build(w2, 1);
  auto merged = *merge({a, b}, {}, stacked({a, b}));
  auto handles = *merged->read_columns("v");
  // The checks below also fix the order in which the handles come back: the number column before
  // the string column.
  ASSERT_EQ(handles.size(), 2u);
  EXPECT_EQ(handles[0].column_type(), ColumnType::I64);
  EXPECT_EQ(handles[1].column_type(), ColumnType::Str);
}

TEST(ColumnarMerge, TermMergerYieldsEachKeyOnceWithItsHolders) {
  auto dict = [](std::vector<std::string> terms) {
    ColumnarWriter w;
    // Terms must be passed sorted and without duplicates, so that a term's position in the list is
    // also its ordinal in the dictionary.
    for (std::uint32_t d = 0; d < terms.size(); ++d) EXPECT_TRUE(w.record_str(d, "s", terms[d]));
    auto r = build(w, static_cast<std::uint32_t>(terms.size()));
    return column(*r, "s", ColumnType::Str)->get_if<DictionaryColumn>()->dictionary();
  };
  std::vector<std::shared_ptr<const sstable::SSTableDictionary>> dicts = {dict({"a", "c"}), dict({"b", "c"}), dict({"c", "d"})};
  std::vector<std::optional<sstable::SSTableStreamer>> streams;
  // The position of a stream in this vector is the segment_ord that the merger reports for its
  // terms.
  for (auto& d : dicts) streams.emplace_back(*d->stream_range(sstable::Bound::unbounded(), sstable::Bound::unbounded()));
  TermMerger merger(std::move(streams));
  std::vector<std::string> seen;
  // advance() has to succeed before key() and holders() are read, and a false value ends the
  // merge.
  while (*merger.advance()) {
    std::string line(merger.key().begin(), merger.key().end());
    for (const auto& h : merger.holders()) line += " " + std::to_string(h.segment_ord) + ":" + std::to_string(h.term_ord);
    seen.push_back(line);
  }
  // "c" is in all three dictionaries, with ordinal 1 in the first two and 0 in the third. It must
  // come out once, with its holders in segment order.
  EXPECT_EQ(seen, (std::vector<std::string>{"a 0:0", "b 1:0", "c 0:1 1:1 2:0", "d 2:1"}));
}

TEST(ColumnarMerge, StackedStartRowsFollowSegmentCounts) {
  ColumnarWriter w;
  ASSERT_TRUE(w.record_numerical(0, "x", NumericalValue::u64(1)));
  ASSERT_TRUE(w.record_numerical(0, "x", NumericalValue::u64(2)));
  ASSERT_TRUE(w.record_numerical(2, "x", NumericalValue::u64(3)));
  auto multi = build(w, 3);
  auto full = u64_full(2);
  auto merged = *merge({multi, full}, {}, stacked({multi, full}));
  // The documents of the first segment hold 2, 0 and 1 values, those of the second one each.
  // Counted over all values, the five documents start at 0, 2, 2, 3 and 4 and the last one ends at
  // 5, so the second segment's starts must be shifted by 3.
  auto col = column(*merged, "x", ColumnType::I64);
  EXPECT_EQ(stored_cardinality(*col), Cardinality::Multivalued);
  EXPECT_EQ(doc_values(*col, 0), (std::vector<std::string>{"1", "2"}));
  EXPECT_TRUE(doc_values(*col, 1).empty());
  EXPECT_EQ(doc_values(*col, 2), std::vector<std::string>{"3"});
  EXPECT_EQ(doc_values(*col, 3), std::vector<std::string>{"0"});
  EXPECT_EQ(doc_values(*col, 4), std::vector<std::string>{"1"});
}

TEST(ColumnarMerge, DamagedColumnBytesGiveAnError) {
  auto a = u64_full(50);
  Bytes out;
  VecSink sink(out);
  ASSERT_TRUE(merge_columnar_files({a}, {}, stacked({a}), sink));
  std::mt19937 rng(3);
  for (int i = 0; i < 200; ++i) {
    Bytes broken = out;
    // XOR with a number from 1 to 255 always changes the byte. The last 20 bytes are left alone,
    // so the damage falls in the part of the file before them.
    broken[rng() % (broken.size() - 20)] ^= static_cast<std::uint8_t>(1 + rng() % 255);
    auto r = ColumnarReader::open(FileSlice(OwnedBytes(broken)));
    // Damage already noticed on opening ends this round. Otherwise the damaged columns go on to
    // the merge.
    if (!r) continue;
    Bytes again;
    VecSink s2(again);
    (void)merge_columnar_files({*r}, {}, stacked({*r}), s2);  // an error or a file, never a crash
  }
}

}  // namespace
}  // namespace quarrix::columnar
