/*
 * Tests RangeQuery over numeric, text, IP and JSON columns, and over the term dictionary for
 * fields without a fast column. One segment of 3000 documents is filled from small functions of
 * the document number, and the same functions feed a brute-force scan that gives the expected
 * matches. The suite shares a single index and searcher, so tests must only read them. Matches
 * from run() include deleted documents, while count() leaves them out, which is why counts are
 * compared through alive_count.
 */
#include "quarrix/src/query/range_query/range_query.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <random>
#include <vector>

#include "quarrix/src/index/searcher.hpp"
#include "quarrix/src/index/segment_reader.hpp"
#include "quarrix/src/query/all_query.hpp"
#include "quarrix/src/query/range_query/term_range_weight.hpp"
#include "quarrix/src/query/tests/test_index.hpp"

namespace quarrix {
namespace {

using testing::TestDoc;
using testing::TestIndex;
using testing::TestIp;
using testing::TestObject;

// These ids must follow the order of the add_field calls in range_schema, since ids are handed out
// in that order.
constexpr Field kN{0};      // u64 fast; the writer narrows its column to i64
constexpr Field kI{1};      // i64 fast and indexed
constexpr Field kS{2};      // text, fast only
constexpr Field kTag{3};    // text indexed, not fast
constexpr Field kAttrs{4};  // JSON fast
constexpr Field kIp{5};     // IP fast
constexpr Field kFlag{6};   // bool fast
constexpr Field kBig{7};    // u64 fast with values past i64
constexpr Field kNf{8};     // u64 indexed, not fast
constexpr Field kSparse{9}; // u64 fast, on some documents only, sometimes twice
constexpr Field kJsonIx{10};  // JSON indexed, not fast
// Large enough for matches to fill many 64-document buffers: a single value of n already occurs on
// 150 documents.
constexpr std::uint32_t kDocs = 3000;

Schema range_schema() {
  SchemaBuilder b;
  auto fast_num = [] {
    NumericOptions o;
    o.fast = true;
    return o;
  };
  // Field i is both fast and indexed, while nf is indexed only, so ranges on nf cannot be answered
  // from a column.
  NumericOptions fast_indexed = fast_num();
  fast_indexed.indexed = true;
  NumericOptions indexed;
  indexed.indexed = true;
  TextOptions fast_text;
  fast_text.fast = FastFieldTextOptions::is_enabled(true);
  TextOptions tag;
  tag.indexing = TextFieldIndexing{RecordOption::Basic, true, "ws"};
  JsonObjectOptions json;
  json.fast = FastFieldTextOptions::is_enabled(true);
  JsonObjectOptions json_indexed;
  json_indexed.indexing = TextFieldIndexing{RecordOption::Basic, true, "ws"};
  IpAddrOptions ip;
  ip.fast = true;
  EXPECT_TRUE(b.add_field(*FieldEntry::new_u64("n", fast_num())));
  EXPECT_TRUE(b.add_field(*FieldEntry::new_i64("i", fast_indexed)));
  EXPECT_TRUE(b.add_field(*FieldEntry::new_text("s", fast_text)));
  EXPECT_TRUE(b.add_field(*FieldEntry::new_text("tag", tag)));
  EXPECT_TRUE(b.add_field(*FieldEntry::new_json("attrs", json)));
  EXPECT_TRUE(b.add_field(*FieldEntry::new_ip_addr("ip", ip)));
  EXPECT_TRUE(b.add_field(*FieldEntry::new_bool("flag", fast_num())));
  EXPECT_TRUE(b.add_field(*FieldEntry::new_u64("big", fast_num())));
  EXPECT_TRUE(b.add_field(*FieldEntry::new_u64("nf", indexed)));
  EXPECT_TRUE(b.add_field(*FieldEntry::new_u64("sparse", fast_num())));
  EXPECT_TRUE(b.add_field(*FieldEntry::new_json("jsonix", json_indexed)));
  return std::move(b).build();
}

// 7 and 20 share no factor, so the values 0 to 19 all occur, scattered: docs 0, 1, 2, 3 hold 0, 7,
// 14, 1.
std::uint64_t n_of(DocId d) { return (d * 7) % 20; }
// Runs from -5 to 5; the tests of whole-column and out-of-range bounds depend on these two limits.
std::int64_t i_of(DocId d) { return static_cast<std::int64_t>(d % 11) - 5; }
// Only a, c and e occur, leaving b and d free as bounds that fall between stored values.
std::string s_of(DocId d) { return std::string(1, "ace"[d % 3]); }
// Gives k0 to k96 without zero padding, so byte order differs from numeric order: k10 sorts before
// k5. A key returns every 97 documents; k1 is on 72, 169, 266 and so on.
std::string tag_of(DocId d) { return "k" + std::to_string((d * 31) % 97); }
double x_of(DocId d) { return static_cast<double>(d % 13) * 1.0; }  // attrs.x as f64
std::int64_t k_of(DocId d) { return static_cast<std::int64_t>(d % 12); }  // attrs.k as i64
// Values go from 2^63 to 2^63 + 4, just past the largest i64, so this column cannot be narrowed to
// i64 as that of n is.
std::uint64_t big_of(DocId d) { return (std::uint64_t{1} << 63) + d % 5; }
// Sparse values: none on most documents; documents divisible by 11 hold two.
std::vector<std::uint64_t> sparse_of(DocId d) {
  // The second value may be the smaller one: doc 22 holds 22 and 25, but doc 99 holds 49 and 2.
  if (d % 11 == 0) return {d % 50, (d + 3) % 50};
  // Docs 1501 to 1529 form a dense run amid otherwise thinly spread values.
  if (d % 17 == 0 || (d > 1500 && d < 1530)) return {d % 50};
  return {};
}

class RangeQueries : public ::testing::Test {
 protected:
  // Runs once for the whole suite, because building 3000 documents for each test would be
  // wasteful. The static raw pointers own both objects until TearDownTestSuite, which deletes the
  // searcher before the index.
  static void SetUpTestSuite() {
    index_ = new TestIndex(range_schema());
    std::vector<TestDoc> docs;
    for (DocId d = 0; d < kDocs; ++d) {
      TestDoc doc = {{kN.field_id(), n_of(d)},
                     {kI.field_id(), i_of(d)},
                     {kS.field_id(), s_of(d)},
                     {kTag.field_id(), tag_of(d)},
                     {kAttrs.field_id(), TestObject{{{"x", x_of(d)}, {"k", k_of(d)}}}},
                     {kFlag.field_id(), d % 2 == 0},
                     {kBig.field_id(), big_of(d)},
                     {kNf.field_id(), n_of(d)},
                     {kJsonIx.field_id(), TestObject{{{"w", std::string("v")}}}}};
      TestIp ip;
      // Only the last address byte varies, from 0 to 39, so ranges on it behave like ranges on
      // small integers.
      ip.octets[15] = static_cast<std::uint8_t>(d % 40);
      doc.emplace_back(kIp.field_id(), ip);
      for (std::uint64_t v : sparse_of(d)) doc.emplace_back(kSparse.field_id(), v);
      docs.push_back(std::move(doc));
    }
    std::vector<DocId> deleted;
    // Deletes 5, 14, 23 and so on. deleted() repeats this rule for alive_count, so the two must
    // change together.
    for (DocId d = 5; d < kDocs; d += 9) deleted.push_back(d);
    index_->add_segment(docs, deleted);
    searcher_ = index_->searcher().release();
  }
  static void TearDownTestSuite() {
    delete searcher_;
    delete index_;
  }
  static bool deleted(DocId d) { return d >= 5 && (d - 5) % 9 == 0; }

  static Result<std::unique_ptr<QueryWeight>> weight(const Query& q) {
    return q.weight(ScoringMode::disabled(searcher_->schema()));
  }
  // Collects matches through for_each, in the order they are delivered. The result is compared
  // with brute() element by element, so order and duplicates matter too.
  static std::vector<DocId> run(const Query& q) {
    auto w = weight(q);
    EXPECT_TRUE(w) << (w ? "" : w.error().text());
    std::vector<DocId> out;
    if (w) EXPECT_TRUE((*w)->for_each(searcher_->segment_reader(0), [&](DocId d, Score) { out.push_back(d); }));
    return out;
  }
  // Scans the document numbers upwards, so its result is sorted; the seek test relies on that for
  // its binary search.
  static std::vector<DocId> brute(const std::function<bool(DocId)>& pred) {
    std::vector<DocId> out;
    for (DocId d = 0; d < kDocs; ++d) {
      if (pred(d)) out.push_back(d);
    }
    return out;
  }
  static std::uint64_t alive_count(const std::vector<DocId>& docs) {
    std::uint64_t n = 0;
    for (DocId d : docs) n += deleted(d) ? 0 : 1;
    return n;
  }
  const SegmentReader& reader() const { return searcher_->segment_reader(0); }

  static TestIndex* index_;
  static Searcher* searcher_;
};
TestIndex* RangeQueries::index_ = nullptr;
Searcher* RangeQueries::searcher_ = nullptr;

// T is deduced from make, which is why callers put their lambda in a std::function first. An
// argument of {} becomes an empty optional and hence an unbounded end, whose inclusive flag is
// then ignored.
template <typename T>
RangeQuery range(std::function<Term(T)> make, std::optional<T> lo, bool lo_incl, std::optional<T> hi, bool hi_incl) {
  auto bound = [&](std::optional<T> v, bool incl) {
    if (!v) return TermBound::unbounded();
    return incl ? TermBound::included(make(*v)) : TermBound::excluded(make(*v));
  };
  return RangeQuery(BoundsRange<Term>{bound(lo, lo_incl), bound(hi, hi_incl)});
}

struct NumCase {
  std::optional<std::int64_t> lo;
  bool lo_incl;
  std::optional<std::int64_t> hi;
  bool hi_incl;
};

TEST_F(RangeQueries, NumericFastFieldsMatchBruteForce) {
  // Besides ordinary intervals, the list has a start above every value (25), an inverted pair (10
  // to 5), a single point (0 to 0) and negative bounds. An excluded 19 leaves nothing in n, whose
  // maximum is 19.
  const NumCase cases[] = {{5, true, 10, true},  {5, false, 10, false}, {5, true, {}, false}, {{}, false, 10, true},
                           {19, false, {}, false}, {25, true, {}, false}, {10, true, 5, true}, {0, true, 0, true},
                           {-3, true, 2, false}, {-100, true, -5, true}};
  for (const auto& c : cases) {
    auto in = [&](std::int64_t v) {
      return (!c.lo || (c.lo_incl ? v >= *c.lo : v > *c.lo)) && (!c.hi || (c.hi_incl ? v <= *c.hi : v < *c.hi));
    };
    // Negative bounds are kept away from the u64 fields, because the cast would wrap them: -3
    // would become 2^64 - 3. The i64 field below runs every case.
    if (!c.lo || *c.lo >= 0) {
      std::function<Term(std::int64_t)> u = [](std::int64_t v) { return Term::from_field_u64(kN, static_cast<std::uint64_t>(v)); };
      if ((!c.lo || *c.lo >= 0) && (!c.hi || *c.hi >= 0)) {
        const auto q = range(u, c.lo, c.lo_incl, c.hi, c.hi_incl);
        const auto expected = brute([&](DocId d) { return in(static_cast<std::int64_t>(n_of(d))); });
        EXPECT_EQ(run(q), expected) << q.fmt();
        EXPECT_EQ(*q.count(*searcher_), alive_count(expected)) << q.fmt();
        // nf stores the same values as n, so the dictionary route must return exactly what the
        // column route did.
        std::function<Term(std::int64_t)> nf = [](std::int64_t v) { return Term::from_field_u64(kNf, static_cast<std::uint64_t>(v)); };
        EXPECT_EQ(run(range(nf, c.lo, c.lo_incl, c.hi, c.hi_incl)), expected) << "term range";
      }
    }
    std::function<Term(std::int64_t)> i = [](std::int64_t v) { return Term::from_field_i64(kI, v); };
    const auto qi = range(i, c.lo, c.lo_incl, c.hi, c.hi_incl);
    EXPECT_EQ(run(qi), brute([&](DocId d) { return in(i_of(d)); })) << qi.fmt();
  }
}

TEST_F(RangeQueries, ColumnShortcutsAndEdges) {
  std::function<Term(std::int64_t)> i = [](std::int64_t v) { return Term::from_field_i64(kI, v); };
  // The bounds equal the column's minimum and maximum, so every document matches and the scorer
  // needs no value checks.
  auto w = weight(range(i, {-5}, true, {5}, true));
  auto all = (*w)->scorer(reader(), 1.0F);
  EXPECT_TRUE(scorer_is<AllDocSet>(**all));
  auto boosted = (*w)->scorer(reader(), 2.0F);
  // With a boost other than 1.0 the scorer must still report that boost while covering all 3000
  // documents.
  EXPECT_EQ((*boosted)->score(), 2.0F);
  EXPECT_EQ((*boosted)->count_including_deleted(), kDocs);

  // The column ends at 5, so a lower bound of 6 leaves the scorer finished from the start.
  auto above = (*weight(range(i, {6}, true, {}, true)))->scorer(reader(), 1.0F);
  EXPECT_EQ((*above)->doc(), TERMINATED_DOC);
  auto inverted = (*weight(range(i, {3}, true, {2}, true)))->scorer(reader(), 1.0F);
  EXPECT_TRUE(scorer_is<EmptyScorer>(**inverted));
  std::function<Term(std::uint64_t)> big = [](std::uint64_t v) { return Term::from_field_u64(kBig, v); };
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // Nothing lies above the largest u64 or below 0. Turning these excluded bounds into inclusive
  // ones would overflow, so the answer must be empty and not a wrapped range.
  EXPECT_TRUE(scorer_is<EmptyScorer>(**(*weight(range(big, {max}, false, {}, true)))->scorer(reader(), 1.0F)));
  EXPECT_TRUE(scorer_is<EmptyScorer>(**(*weight(range(big, {}, true, {0}, false)))->scorer(reader(), 1.0F)));
  const std::uint64_t b0 = std::uint64_t{1} << 63;
  // Matches 2^63 + 1 and 2^63 + 2, that is, documents whose number modulo 5 is 1 or 2.
  EXPECT_EQ(run(range(big, {b0 + 1}, true, {b0 + 3}, false)),
            brute([&](DocId d) { return big_of(d) >= b0 + 1 && big_of(d) < b0 + 3; }));

  std::function<Term(bool)> flag = [](bool v) { return Term::from_field_bool(kFlag, v); };
  // The weight builds; the refusal comes only when a scorer is requested, and its message quotes
  // the lower bound.
  auto bool_weight = weight(range(flag, {false}, true, {true}, true));
  ASSERT_TRUE(bool_weight);
  auto refused = (*bool_weight)->scorer(reader(), 1.0F);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "Expected term with u64, i64, f64 or date, but got " + Term::from_field_bool(kFlag, false).to_string());
}

TEST_F(RangeQueries, TextAndIpColumns) {
  std::function<Term(std::string)> s = [](std::string v) { return Term::from_field_text(kS, v); };
  const auto c_docs = brute([](DocId d) { return s_of(d) == "c"; });
  // Neither b nor d is a stored value, so the bounds must settle on the nearest stored ones inside
  // the range, leaving c.
  EXPECT_EQ(run(range<std::string>(s, {"b"}, true, {"d"}, true)), c_docs);
  EXPECT_EQ(run(range<std::string>(s, {"a"}, false, {"e"}, false)), c_docs);
  EXPECT_EQ(run(range<std::string>(s, {"c"}, true, {"c"}, true)), c_docs);
  // The open start takes in a, and d as an upper bound stops before e.
  EXPECT_EQ(run(range<std::string>(s, {}, true, {"d"}, true)), brute([](DocId d) { return s_of(d) != "e"; }));
  EXPECT_EQ(run(range<std::string>(s, {"f"}, true, {}, true)), std::vector<DocId>{});

  std::function<Term(int)> ip = [](int v) {
    Ipv6Addr a{};
    a[15] = static_cast<std::uint8_t>(v);
    return Term::from_field_ip_addr(kIp, a);
  };
  EXPECT_EQ(run(range<int>(ip, {10}, true, {20}, false)), brute([](DocId d) { return d % 40 >= 10 && d % 40 < 20; }));
  EXPECT_EQ(run(range<int>(ip, {}, true, {0}, true)), brute([](DocId d) { return d % 40 == 0; }));
}

// A typed JSON term when the text reads as a number, date or boolean; a text term otherwise.
Term json_term(Field field, std::string_view path, std::string_view value) {
  const Term prefix = Term::json_prefix(field, path, false);
  // Numeric text thus becomes a number: "1" and "1.5" yield typed terms, while "a" falls through
  // to the text form.
  if (auto typed = json_term_with_typed_value(prefix, value, false)) return *typed;
  Term t = prefix;
  // The type byte must stand between the path and the value bytes.
  const std::uint8_t code = 's';
  t.append_bytes(std::span(&code, 1));
  t.append_bytes(std::span(reinterpret_cast<const std::uint8_t*>(value.data()), value.size()));
  return t;
}

TEST_F(RangeQueries, JsonPathsConvertBoundsIntoTheStoredType) {
  std::function<Term(std::string)> x = [](std::string v) { return json_term(kAttrs, "x", v); };
  std::function<Term(std::string)> k = [](std::string v) { return json_term(kAttrs, "k", v); };
  // Integer bounds on an f64 path, float bounds on an i64 path.
  EXPECT_EQ(run(range<std::string>(x, {"1"}, true, {"10"}, true)), brute([](DocId d) { return x_of(d) >= 1 && x_of(d) <= 10; }));
  // Fractional bounds move inwards on an integer path: 1.5 becomes 2 and 9.5 becomes 9.
  EXPECT_EQ(run(range<std::string>(k, {"1.5"}, true, {"9.5"}, true)), brute([](DocId d) { return k_of(d) >= 2 && k_of(d) <= 9; }));
  // Whole floats keep their exclusion: 1.0 and 9.0, both excluded, leave 2 to 8.
  EXPECT_EQ(run(range<std::string>(k, {"1.0"}, false, {"9.0"}, false)), brute([](DocId d) { return k_of(d) > 1 && k_of(d) < 9; }));
  // 2^63 does not fit in i64; as a lower bound it lies above every possible value, so the result
  // is empty.
  EXPECT_EQ(run(range<std::string>(k, {"9223372036854775808"}, true, {}, true)), std::vector<DocId>{});
  // k holds 0 to 11, so an upper bound of -1 matches nothing, while -1 as a lower bound excludes
  // nothing.
  EXPECT_EQ(run(range<std::string>(k, {}, true, {"-1"}, true)), std::vector<DocId>{});
  EXPECT_EQ(run(range<std::string>(k, {"-1"}, true, {"0"}, true)), brute([](DocId d) { return k_of(d) == 0; }));
  EXPECT_EQ(run(range<std::string>(k, {"7"}, true, {}, true)).size(), brute([](DocId d) { return k_of(d) >= 7; }).size());
  std::function<Term(std::string)> nopath = [](std::string v) { return json_term(kAttrs, "nopath", v); };
  // A path that no document has gives an empty result and no error.
  EXPECT_EQ(run(range<std::string>(nopath, {"1"}, true, {}, true)), std::vector<DocId>{});

  // The boolean bound passes weight() and is refused by the scorer, whereas JSON without a fast
  // column, below, is already refused by weight().
  auto w = weight(range<std::string>(x, {"true"}, true, {}, true));
  ASSERT_TRUE(w);
  auto refused = (*w)->scorer(reader(), 1.0F);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "unsupported value bytes type in json term value_bytes Bool");

  std::function<Term(std::string)> ix = [](std::string v) { return json_term(kJsonIx, "w", v); };
  auto not_fast = weight(range<std::string>(ix, {"a"}, true, {}, true));
  ASSERT_FALSE(not_fast);
  EXPECT_EQ(not_fast.error().message(), "RangeQuery on JSON is only supported for fast fields currently");
}

TEST_F(RangeQueries, SparseColumnWindowsAndSeeks) {
  std::function<Term(std::uint64_t)> sp = [](std::uint64_t v) { return Term::from_field_u64(kSparse, v); };
  std::mt19937 rng(5);
  // The fixed seed makes the rounds repeatable. Every third round excludes the upper bound; should
  // hi equal lo there, the range is empty.
  for (int round = 0; round < 30; ++round) {
    const std::uint64_t lo = rng() % 50, hi = lo + rng() % 20;
    const auto q = range<std::uint64_t>(sp, {lo}, true, {hi}, round % 3 != 0);
    auto in = [&](std::uint64_t v) { return v >= lo && (round % 3 != 0 ? v <= hi : v < hi); };
    const auto expected = brute([&](DocId d) {
      const auto vs = sparse_of(d);
      // One matching value is enough, and a document is expected once even if both match: doc 22,
      // with 22 and 25, appears once for the range 20 to 30.
      return std::any_of(vs.begin(), vs.end(), in);
    });
    ASSERT_EQ(run(q), expected) << q.fmt();
    // The weight is a temporary that is gone after this statement, so the scorer must not depend
    // on it.
    auto scorer = (*weight(q))->scorer(reader(), 1.0F);
    DocId target = 0;
    // Targets only grow, and run slightly past the last document to check that the scorer stays at
    // TERMINATED_DOC. A target may lie at or before the current match; seek must then stay there.
    while (target < kDocs + 10) {
      const auto it = std::lower_bound(expected.begin(), expected.end(), target);
      const DocId want = it == expected.end() ? TERMINATED_DOC : *it;
      ASSERT_EQ((*scorer)->seek(target), want) << target;
      // Odd rounds move by 1 to 40 documents, even ones by 1 to 700, covering both near and far
      // seeks.
      target += 1 + rng() % (round % 2 ? 40 : 700);
    }
  }
}

TEST_F(RangeQueries, TermRangeOverTheDictionary) {
  std::function<Term(std::string)> tag = [](std::string v) { return Term::from_field_text(kTag, v); };
  // Sorted by bytes, so b starting at a never yields an inverted range. k99 and l are not in the
  // dictionary, whose numbers stop at 96, and test ends that match no key.
  const std::vector<std::string> keys = {"k1", "k10", "k5", "k50", "k9", "k95", "k99", "l"};
  for (std::size_t a = 0; a < keys.size(); ++a) {
    for (std::size_t b = a; b < keys.size(); ++b) {
      for (int kinds = 0; kinds < 4; ++kinds) {
        // Bit 0 of kinds includes the lower key and bit 1 the upper, giving all four combinations.
        // With equal keys, only the combination including both can match.
        const bool lo_incl = kinds & 1, hi_incl = kinds & 2;
        const auto q = range<std::string>(tag, {keys[a]}, lo_incl, {keys[b]}, hi_incl);
        const auto expected = brute([&](DocId d) {
          const std::string t = tag_of(d);
          return (lo_incl ? t >= keys[a] : t > keys[a]) && (hi_incl ? t <= keys[b] : t < keys[b]);
        });
        ASSERT_EQ(run(q), expected) << q.fmt();
        ASSERT_EQ(*q.count(*searcher_), alive_count(expected));
      }
    }
  }
  // In byte order this range holds k1 and k10 to k19. Its first document is 10, whose key is k19
  // (310 modulo 97), and it is not deleted.
  const auto q = range<std::string>(tag, {"k1"}, true, {"k2"}, false);
  const DocId first = run(q).front();
  auto e = q.explain(*searcher_, DocAddress{0, first});
  ASSERT_TRUE(e);
  EXPECT_EQ(e->description(), "RangeQuery");
  EXPECT_EQ(e->value(), 1.0F);
  EXPECT_EQ(q.explain(*searcher_, DocAddress{0, 2}).error().message(), "Document #(2) does not match");  // k62
  // 64 matches exactly: one full buffer, then an empty one.
  TermRangeWeight w(kTag, KeyBytesBound::included({'k', '1'}), KeyBytesBound::included({'k', '1'}));
  std::vector<std::size_t> sizes;
  ASSERT_TRUE(w.for_each_no_score(reader(), [&](std::span<const DocId> d) { sizes.push_back(d.size()); }));
  std::size_t total = 0;
  for (auto n : sizes) total += n;
  EXPECT_EQ(total, brute([](DocId d) { return tag_of(d) == "k1"; }).size());
  // The closing call must hold fewer than 64 documents, since a short span is what marks the end.
  EXPECT_LT(sizes.back(), 64u);
}

TEST_F(RangeQueries, TextFormsAndBuildErrors) {
  const Term t = Term::from_field_u64(kN, 5);
  RangeQuery lower_only(BoundsRange<Term>{TermBound::included(t), TermBound::unbounded()});
  EXPECT_EQ(lower_only.fmt(),
            "RangeQuery { bounds: BoundsRange { lower_bound: Included(" + t.to_string() + "), upper_bound: Unbounded } }");
  RangeQuery upper_only(BoundsRange<Term>{TermBound::unbounded(), TermBound::excluded(Term::from_field_text(kTag, "k5"))});
  // With the lower end open, the upper bound supplies the term and through it the field.
  EXPECT_EQ(upper_only.bound_term()->field(), kTag);
  EXPECT_EQ(run(upper_only), brute([](DocId d) { return tag_of(d) < "k5"; }));
  int visited = 0;
  // A range does not enumerate its bounds as query terms, so the visitor is never called.
  upper_only.query_terms([&](const Term&, bool) { ++visited; });
  EXPECT_EQ(visited, 0);
  // With both ends open the query holds no term, and so nothing names the field to search;
  // weight() reports this as an error and does not match everything.
  RangeQuery none(BoundsRange<Term>{TermBound::unbounded(), TermBound::unbounded()});
  auto w = weight(none);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "At least one bound must be set");
  EXPECT_EQ(*lower_only.count(*searcher_), alive_count(brute([](DocId d) { return n_of(d) >= 5; })));
}

}  // namespace
}  // namespace quarrix
