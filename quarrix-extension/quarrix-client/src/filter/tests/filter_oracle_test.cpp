// Filters against an independent oracle: random documents are indexed with the engine's segment
// writer and written as JSON lines; random requests run as engine queries over the index and as the
// same predicate in DuckDB over the JSON lines. The index must return every row DuckDB returns, and
// exactly those rows where the filters are exact (raw strings and numbers).

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <set>

#include "duckdb.hpp"
#include "platform/json/json_string.hpp"
#include "quarrix-extension/quarrix-client/src/filter/filter_query.hpp"
#include "quarrix/src/directory/mmap_directory.hpp"
#include "quarrix/src/index/index.hpp"
#include "quarrix/src/index/index_reader.hpp"
#include "quarrix/src/index/meta_file.hpp"
#include "quarrix/src/indexer/segment_finisher.hpp"
#include "quarrix/src/indexer/segment_writer.hpp"
#include "quarrix/src/query/scoring_mode.hpp"
#include "quarrix/src/query/weight.hpp"

namespace quarrix::client {
namespace {

namespace fs = std::filesystem;

// Generates random rows from a fixed seed, stores them once in an index and once as JSON lines,
// and compares the sets of row numbers that both sides return for the same request. A column
// number is at once the position in Row::cells, the index into kNames and the field id in the
// schema, and a position in rows_ is both the document id and DuckDB's rn. SetUp fills rows_
// before it writes either copy. The tests then load the JSON lines, build request and predicate
// together as a Probe, and require DuckDB's rows to be a subset of the index's rows.
enum Col { kTag, kTitle, kWords, kSize, kDelta, kRatio, kFlag, kAt, kDoc, kCols };
const char* const kNames[kCols] = {"tag", "title", "words", "size", "delta", "ratio", "flag", "at", "doc"};

// Adds the fields in the order of Col, because write_index passes the column number as the field
// id. The title, words and delta fields get no fast column, which decides in probe whether their
// null tests count as exact.
Schema oracle_schema() {
  SchemaBuilder b;
  auto indexing = [](std::string tokenizer) { return TextFieldIndexing{RecordOption::Basic, true, std::move(tokenizer)}; };
  TextOptions tag;
  tag.indexing = indexing("raw");
  tag.fast = FastFieldTextOptions::is_enabled(true);
  TextOptions title;
  title.indexing = indexing("default");
  TextOptions words;
  words.indexing = indexing("whitespace");
  const NumericOptions fast_indexed{true, false, true, false, false};
  JsonObjectOptions doc;
  doc.indexing = indexing("raw");
  doc.fast = FastFieldTextOptions::is_enabled(true);
  EXPECT_TRUE(b.add_field(*FieldEntry::new_text("tag", tag)));
  EXPECT_TRUE(b.add_field(*FieldEntry::new_text("title", title)));
  EXPECT_TRUE(b.add_field(*FieldEntry::new_text("words", words)));
  EXPECT_TRUE(b.add_field(*FieldEntry::new_u64("size", fast_indexed)));
  EXPECT_TRUE(b.add_field(*FieldEntry::new_i64("delta", NumericOptions{true, false, false, false, false})));
  EXPECT_TRUE(b.add_field(*FieldEntry::new_f64("ratio", fast_indexed)));
  EXPECT_TRUE(b.add_field(*FieldEntry::new_bool("flag", fast_indexed)));
  EXPECT_TRUE(b.add_field(*FieldEntry::new_date("at", DateOptions{true, false, true, false, DatePrecision::Nanoseconds})));
  EXPECT_TRUE(b.add_field(*FieldEntry::new_json("doc", doc)));
  return std::move(b).build();
}

// One cell: absent, or its JSON text (for the JSON lines and request values) and its engine value.
struct Cell {
  // An absent cell is left out of both the indexed document and the JSON line, so DuckDB reads it
  // as NULL.
  bool present = false;
  std::string json;
  OwnedValue value;
};

// One document. Its position in rows_ becomes its document id and its rn, so rows must not be
// reordered once they are written.
struct Row {
  Cell cells[kCols];
  // json_extract_string(doc, '$.a'): the text DuckDB sees, when the key holds a scalar.
  std::optional<std::string> doc_a;
};

std::string json_quoted(std::string_view s) {
  std::string out;
  plat::json::append_quoted(out, s);
  return out;
}

// Doubles each single quote, so a'b becomes 'a''b'. It leaves % and _ alone; LIKE patterns built
// with it rely on pieces that hold neither.
std::string sql_text(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

// Draws come from one engine in sequence, so adding, removing or reordering a draw changes every
// value drawn after it, and with it the rows and requests tested.
class Generator {
 public:
  explicit Generator(std::uint32_t seed) : rng_(seed) {}

  // Returns 0 to n - 1 and needs n of at least 1: for 0 the upper bound would wrap to the largest
  // size_t.
  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
  bool chance(int percent) { return static_cast<int>(pick(100)) < percent; }

  // Short words from a small alphabet with case, digits, a dot, a dash and non-ASCII letters, so that
  // values collide; sometimes one word of 40 letters or more, which the default analyzer drops.
  std::string word() {
    static const std::vector<std::string> kLetters = {"a", "b", "A", "B", "c", "1", "2", ".", "-", "\u00e9", "\u00c9", "\u03a3"};
    std::string w;
    // Five times in 100 the word has 40 to 47 letters, otherwise 1 to 4. The count is in letters,
    // not bytes: the non-ASCII ones take two bytes each.
    const std::size_t len = chance(5) ? 40 + pick(8) : 1 + pick(4);
    for (std::size_t i = 0; i < len; ++i) w += kLetters[pick(kLetters.size())];
    return w;
  }
  std::string text() {
    static const std::vector<std::string> kSpaces = {" ", "  ", "\t", "\u00a0"};
    std::string t;
    // Zero to three words. With zero the text is the empty string, a present value that must stay
    // distinct from an absent cell.
    const std::size_t n = pick(4);
    for (std::size_t i = 0; i < n; ++i) {
      if (i > 0) t += kSpaces[pick(kSpaces.size())];
      t += word();
    }
    return t;
  }

  // Builds each value in both forms, JSON and engine, from the same draw, so that index and DuckDB
  // hold equal data.
  Row row() {
    Row r;
    auto set = [&](Col c, std::string json, OwnedValue v) {
      // About 12 cells in 100 are dropped here and keep the default, absent. The value was already
      // drawn by the caller, so dropping it does not save a draw.
      if (chance(12)) return;
      r.cells[c] = Cell{true, std::move(json), std::move(v)};
    };
    const std::string tag = text(), title = text(), words = text();
    set(kTag, json_quoted(tag), OwnedValue(tag));
    set(kTitle, json_quoted(title), OwnedValue(title));
    set(kWords, json_quoted(words), OwnedValue(words));
    // Mostly 0 to 39, so that values collide; five times in 100 it is 2^63 to 2^63 + 2, which no
    // signed 64-bit integer holds.
    const std::uint64_t size = chance(5) ? (std::uint64_t{1} << 63) + pick(3) : pick(40);
    set(kSize, std::to_string(size), OwnedValue(size));
    // Gives -10 to 10, so ranges cross zero and test the order of negative values.
    const std::int64_t delta = static_cast<std::int64_t>(pick(21)) - 10;
    set(kDelta, std::to_string(delta), OwnedValue(delta));
    // Holds both zeros, which compare equal in SQL but differ in their bits. The other values are
    // exact in binary and within the six decimals of std::to_string, so the JSON text loses
    // nothing.
    static const double kRatios[] = {0.0, -0.0, 0.25, -0.5, 1.5, 2.0, -3.75};
    const double ratio = kRatios[pick(std::size(kRatios))];
    set(kRatio, std::signbit(ratio) && ratio == 0 ? "-0.0" : std::to_string(ratio), OwnedValue(ratio));
    const bool flag = chance(50);
    set(kFlag, flag ? "true" : "false", OwnedValue(flag));
    // Instants around a few whole seconds, on both sides of the epoch.
    const std::int64_t at = (static_cast<std::int64_t>(pick(5)) - 2) * 1'000'000'000 +
                            (chance(30) ? 0 : static_cast<std::int64_t>(pick(3)) * 400'000'000 - 400'000'000);
    set(kAt, std::to_string(at), OwnedValue(DateTime{at}));
    // doc.a: a string, an integer, a boolean, an empty object or missing.
    OwnedObject doc;
    // Grows in step with the engine object: each case must add the same key to both, or the two
    // sides would hold different documents.
    std::string doc_json = "{";
    switch (pick(5)) {
      case 0: {
        const std::string s = text();
        doc.emplace_back("a", OwnedValue(s));
        doc_json += "\"a\":" + json_quoted(s);
        r.doc_a = s;
        break;
      }
      case 1: {
        const std::int64_t n = static_cast<std::int64_t>(pick(5));
        doc.emplace_back("a", OwnedValue(n));
        doc_json += "\"a\":" + std::to_string(n);
        r.doc_a = std::to_string(n);
        break;
      }
      case 2:
        doc.emplace_back("a", OwnedValue(true));
        doc_json += "\"a\":true";
        r.doc_a = "true";
        break;
      case 3:
        // doc_a stays unset because the value is not a scalar. DuckDB still extracts the text {}
        // for it, which one of the fixed cases asks for.
        doc.emplace_back("a", OwnedValue(OwnedObject{}));
        doc_json += "\"a\":{}";
        break;
      default: break;
    }
    set(kDoc, doc_json + "}", OwnedValue(std::move(doc)));
    return r;
  }

  std::mt19937 rng_;
};

// One filter entry as request JSON and as a DuckDB predicate, and whether the index tests it exactly.
struct Probe {
  std::string json;
  std::string sql;
  // When false, the index may return more rows than the predicate keeps, but still not fewer.
  bool exact = false;
};

// SetUp runs before each test, so each one gets its own index and file, with the same rows because
// the seed is fixed.
class FilterOracleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time apart; whatever an earlier
    // process with the same id left behind is removed first.
    dir_ = fs::temp_directory_path() / ("filter-oracle-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "index");
    Generator gen(2026);
    for (int i = 0; i < 400; ++i) rows_.push_back(gen.row());
    // Text whose only match lies inside a token of 40 bytes or more, which the default analyzer drops.
    Row long_token = gen.row();
    // The long token has 43 bytes, 40 k's and Qz7. None of these letters is in the alphabet of
    // word(), so no other row can match the fixed cases that spell this title out; change them
    // together.
    const std::string title = "see " + std::string(40, 'k') + "Qz7" + " end";
    long_token.cells[kTitle] = Cell{true, json_quoted(title), OwnedValue(title)};
    rows_.push_back(long_token);
    write_index();
    write_json_lines();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Puts all rows into a single segment, so that document ids within the segment are the row
  // numbers.
  void write_index() {
    auto mmap = MmapDirectory::open(dir_ / "index");
    ASSERT_TRUE(mmap);
    auto managed = ManagedDirectory::wrap(std::make_unique<MmapDirectory>(std::move(*mmap)));
    ASSERT_TRUE(managed);
    IndexMeta meta;
    meta.schema = schema_;
    ASSERT_TRUE(save_new_index_meta(meta.schema, meta.index_settings, *managed));
    Index index = Index::from_parts(std::move(*managed), meta, SegmentMetaInventory());
    Segment segment = index.new_segment();
    auto store = std::make_unique<StoreWriter>(std::move(*segment.open_write(SegmentComponent::Store)),
                                               Compressor::Lz4, 1024, true);
    auto writer = SegmentWriter::create(schema_, index.tokenizers(), std::move(store));
    ASSERT_TRUE(writer);
    for (std::uint32_t d = 0; d < rows_.size(); ++d) {
      DocumentFields fields;
      for (std::uint32_t c = 0; c < kCols; ++c) {
        // Here the column number serves as the field id, which holds only while oracle_schema adds
        // its fields in the order of Col.
        if (rows_[d].cells[c].present) fields.emplace_back(c, rows_[d].cells[c].value);
      }
      auto st = (*writer)->add_document(d, fields);
      ASSERT_TRUE(st) << st.error().text();
    }
    ASSERT_TRUE(finish_segment(**writer, segment));
    // The meta saved here names the finished segment and its document count, so it has to be
    // written after finish_segment and before the reader is built.
    IndexMeta final_meta{index.settings(), {segment.with_max_doc(static_cast<std::uint32_t>(rows_.size())).meta()},
                         index.schema(), 1, std::nullopt};
    ASSERT_TRUE(save_index_meta(final_meta, index.directory()));
    auto reader = IndexReaderBuilder::from_index(index).try_build();
    ASSERT_TRUE(reader) << reader.error().text();
    searcher_.emplace(reader->searcher());
  }

  void write_json_lines() {
    // The stream is flushed and closed when the function returns, before a test loads the file.
    std::ofstream out(dir_ / "rows.jsonl");
    for (std::size_t d = 0; d < rows_.size(); ++d) {
      out << "{\"rn\":" << d;
      for (int c = 0; c < kCols; ++c) {
        if (rows_[d].cells[c].present) out << ",\"" << kNames[c] << "\":" << rows_[d].cells[c].json;
      }
      out << "}\n";
    }
  }

  // Runs a request through the engine and returns the matching row numbers. An error at any step
  // is recorded as a test failure; if no query or weight could be built, the set is empty.
  std::set<std::uint32_t> index_rows(const std::string& request) {
    auto query = build_filter_query(schema_, tokenizers_, request);
    EXPECT_TRUE(query) << request << ": " << query.error().text();
    if (!query) return {};
    auto weight = (*query)->weight(ScoringMode::disabled(schema_));
    EXPECT_TRUE(weight) << request << ": " << weight.error().text();
    if (!weight) return {};
    std::set<std::uint32_t> docs;
    // Segment 0 is the only one, so its document ids need no offset to serve as row numbers. They
    // arrive in blocks and the set puts them in order.
    auto st = (*weight)->for_each_no_score(searcher_->segment_reader(0), [&](std::span<const DocId> block) {
      docs.insert(block.begin(), block.end());
    });
    EXPECT_TRUE(st) << request << ": " << (st ? "" : st.error().text());
    return docs;
  }

  static void load_rows(duckdb::Connection& con, const fs::path& file) {
    // The column types are given rather than inferred: size needs UBIGINT for its values from 2^63
    // up, and a key missing from a line becomes NULL.
    auto result = con.Query(
        "CREATE TABLE t AS SELECT * FROM read_json(" + sql_text(file.string()) +
        ", format='newline_delimited', columns={'rn':'UBIGINT', 'tag':'VARCHAR', 'title':'VARCHAR', "
        "'words':'VARCHAR', 'size':'UBIGINT', 'delta':'BIGINT', 'ratio':'DOUBLE', 'flag':'BOOLEAN', 'at':'BIGINT', "
        "'doc':'JSON'})");
    ASSERT_FALSE(result->HasError()) << result->GetError();
  }

  std::set<std::uint32_t> duckdb_rows(duckdb::Connection& con, const std::string& where) {
    const std::string sql = "SELECT rn FROM t WHERE " + where;
    auto result = con.Query(sql);
    EXPECT_FALSE(result->HasError()) << sql << ": " << result->GetError();
    std::set<std::uint32_t> rows;
    if (result->HasError()) return rows;
    for (std::size_t i = 0; i < result->RowCount(); ++i) rows.insert(result->GetValue(0, i).GetValue<std::uint32_t>());
    return rows;
  }

  // A value of the column taken from some row (so that filters hit), as JSON and as SQL.
  std::pair<std::string, std::string> some_value(Generator& gen, int col) {
    // Absent cells are drawn again. With about 12 in 100 absent, 50 misses in a row are next to
    // impossible.
    for (int tries = 0; tries < 50; ++tries) {
      const Cell& cell = rows_[gen.pick(rows_.size())].cells[col];
      if (!cell.present) continue;
      std::string sql = cell.json;
      // Text has to be quoted anew from the engine value: the JSON form has double quotes, which
      // SQL reads as an identifier.
      if (col == kTag || col == kTitle || col == kWords) sql = sql_text(std::get<std::string>(cell.value.variant()));
      // A bare decimal literal is a DECIMAL in DuckDB and has no negative zero; the cast makes it
      // a DOUBLE like the column.
      if (col == kRatio) sql = "CAST(" + cell.json + " AS DOUBLE)";
      return {cell.json, sql};
    }
    return {"\"zz\"", "'zz'"};
  }

  // A piece of some row's text without white space, for the LIKE forms.
  std::string some_piece(Generator& gen, int col) {
    for (int tries = 0; tries < 50; ++tries) {
      const Cell& cell = rows_[gen.pick(rows_.size())].cells[col];
      if (!cell.present) continue;
      const std::string& t = std::get<std::string>(cell.value.variant());
      if (t.empty()) continue;
      std::string piece;
      // Starts at a random byte and takes at most three characters: "ab1c" from byte 1 gives
      // "b1c". Stopping at any byte with its high bit set keeps parts of a UTF-8 letter out; a
      // start on such a byte or a blank gives an empty piece and another try.
      for (char c : t.substr(gen.pick(t.size()))) {
        if (c == ' ' || c == '\t' || (c & 0x80) || piece.size() >= 3) break;
        piece += c;
      }
      if (!piece.empty()) return piece;
    }
    return "a";
  }

  // Builds one random filter whose JSON and SQL must mean the same. The OR case calls it again
  // with a greater depth.
  Probe probe(Generator& gen, int depth) {
    static const int kProbeCols[] = {kTag, kTitle, kWords, kSize, kDelta, kRatio, kFlag, kAt, kDoc};
    const int col = kProbeCols[gen.pick(std::size(kProbeCols))];
    const std::string name = kNames[col];
    const std::string column = "\"" + name + "\"";
    // The at column is missing because the index holds only whole seconds of it; title and words
    // are missing because they are split into tokens.
    const bool exact_field = col == kTag || col == kSize || col == kDelta || col == kRatio || col == kFlag;
    auto entry = [&](const std::string& type, const std::string& rest) {
      return "{\"field\":\"" + name + "\",\"type\":\"" + type + "\"" + rest + "}";
    };
    if (col == kDoc) {
      // json_extract_string(doc, '$.a') compared with a text
      std::string text = gen.chance(30) ? std::to_string(gen.pick(5)) : gen.chance(20) ? "true" : "";
      // Reached with an empty text 56 times in 100 (0.7 * 0.8). The text then comes from some
      // row's doc_a, so that the filter has something to find.
      if (text.empty()) {
        for (int tries = 0; tries < 50 && text.empty(); ++tries) text = rows_[gen.pick(rows_.size())].doc_a.value_or("");
      }
      const std::string path = ",\"json_path\":[\"a\"]";
      // The extraction turns scalars into text, so '3' also equals the integer 3, and the index
      // has to return those documents too.
      const std::string extract = "json_extract_string(doc, '$.a')";
      switch (gen.pick(4)) {
        case 0: return {entry("equal", ",\"value\":" + json_quoted(text) + path), extract + " = " + sql_text(text), false};
        case 1: return {entry("in", ",\"values\":[" + json_quoted(text) + ",\"1\"]" + path),
                        extract + " IN (" + sql_text(text) + ", '1')", false};
        case 2: return {entry("less_than", ",\"value\":" + json_quoted(text) + path), extract + " < " + sql_text(text), false};
        default: return {entry("is_null", ""), "doc IS NULL", false};
      }
    }
    const bool is_text = col == kTag || col == kTitle || col == kWords;
    const std::size_t kinds = is_text ? 11 : 8;
    // Inside an OR the last kind is left out: `or` for number, flag and date columns, like_prefix
    // for text. Deeper ORs thus come only from text columns, about one nested probe in 30 (3/9 *
    // 1/10), and the recursion soon ends.
    const std::size_t kind = depth > 0 ? gen.pick(kinds - 1) : gen.pick(kinds);
    auto [vjson, vsql] = some_value(gen, col);
    if (col == kAt) vsql = vjson;
    switch (kind) {
      case 0: return {entry("equal", ",\"value\":" + vjson), column + " = " + vsql, exact_field};
      case 1: return {entry("not_equal", ",\"value\":" + vjson), column + " <> " + vsql, false};
      case 2: return {entry("greater_than", ",\"value\":" + vjson), column + " > " + vsql, exact_field};
      case 3: return {entry("less_than_or_equal", ",\"value\":" + vjson), column + " <= " + vsql, exact_field};
      case 4: {
        auto [wjson, wsql] = some_value(gen, col);
        if (col == kAt) wsql = wjson;
        return {entry("in", ",\"values\":[" + vjson + "," + wjson + "]"), column + " IN (" + vsql + ", " + wsql + ")",
                exact_field};
      }
      // Whether a value exists is read from the fast column. The three columns excluded here have
      // none, so the index cannot narrow them; at is exact here, since its precision plays no
      // part.
      case 5: return {entry("is_null", ""), column + " IS NULL", col != kDelta && col != kTitle && col != kWords};
      case 6: return {entry("exists", ""), column + " IS NOT NULL", col != kDelta && col != kTitle && col != kWords};
      case 7: {
        Probe a = probe(gen, depth + 1), b = probe(gen, depth + 1);
        // One inexact side can add rows to the union, so both must be exact. The parentheses are
        // needed because the caller joins predicates with AND, which binds tighter than OR.
        return {entry("or", ",\"filters\":[" + a.json + "," + b.json + "]"), "(" + a.sql + " OR " + b.sql + ")",
                a.exact && b.exact};
      }
      case 8: {
        const std::string p = some_piece(gen, col);
        return {entry("like_term", ",\"value\":" + json_quoted(p)), column + " LIKE " + sql_text("%" + p + "%"), col == kTag};
      }
      case 9: {
        const std::string p = some_piece(gen, col), q = some_piece(gen, col);
        // The pattern asks for p before q: with "a" and "b" the value "b a" does not match. For
        // tag, where equality is checked, the index has to respect that order as well.
        return {entry("like_all_terms", ",\"value\":" + json_quoted(p + " " + q)),
                column + " LIKE " + sql_text("%" + p + "%" + q + "%"), col == kTag};
      }
      default: {
        const std::string p = some_piece(gen, col);
        return {entry("like_prefix", ",\"value\":" + json_quoted(p)), column + " LIKE " + sql_text(p + "%"), col == kTag};
      }
    }
  }

  Schema schema_ = oracle_schema();
  // Filters are built with these tokenizers, while write_index uses those of the index. Both must
  // split text alike, or the filter's terms would miss the indexed ones.
  TokenizerManager tokenizers_ = TokenizerManager::with_default_tokenizers();
  fs::path dir_;
  std::vector<Row> rows_;
  std::optional<Searcher> searcher_;
};

// Requests whose rows the index cannot find by their terms.
TEST_F(FilterOracleTest, FiltersThatTermsCannotDecideKeepTheirRows) {
  duckdb::DuckDB db(nullptr);
  duckdb::Connection con(db);
  load_rows(con, dir_ / "rows.jsonl");
  struct Case { std::string filter; std::string where; };
  // Each case has rows that a plain term lookup would lose. For at < 1.5 s, the instants 1.4 s and
  // 1.6 s both have the term of second 1: the first must be returned, and the second may be.
  const Case cases[] = {
      {R"({"field":"title","type":"like_term","value":"Qz7"})", R"("title" LIKE '%Qz7%')"},
      {R"({"field":"title","type":"like_prefix","value":"see kk"})", R"("title" LIKE 'see kk%')"},
      {R"({"field":"title","type":"equal","value":"see kkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkQz7 end"})",
       R"("title" = 'see kkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkkQz7 end')"},
      {R"({"field":"doc","type":"equal","value":"3","json_path":["a"]})", R"(json_extract_string(doc, '$.a') = '3')"},
      {R"({"field":"doc","type":"equal","value":"true","json_path":["a"]})",
       R"(json_extract_string(doc, '$.a') = 'true')"},
      {R"({"field":"doc","type":"equal","value":"{}","json_path":["a"]})", R"(json_extract_string(doc, '$.a') = '{}')"},
      {R"({"field":"doc","type":"exists"})", R"(doc IS NOT NULL)"},
      {R"({"field":"at","type":"less_than","value":1500000000})", R"("at" < 1500000000)"},
      {R"({"field":"at","type":"greater_than_or_equal","value":-1500000000})", R"("at" >= -1500000000)"},
      {R"({"field":"ratio","type":"less_than_or_equal","value":-0.0})", R"(ratio <= -0.0)"},
  };
  for (const auto& c : cases) {
    const auto from_index = index_rows("{\"filters\":[" + c.filter + "]}");
    const auto from_duckdb = duckdb_rows(con, c.where);
    // An empty DuckDB result would pass the subset check below whatever the index returned.
    EXPECT_FALSE(from_duckdb.empty()) << c.where;
    EXPECT_TRUE(std::includes(from_index.begin(), from_index.end(), from_duckdb.begin(), from_duckdb.end()))
        << c.filter;
  }
}

TEST_F(FilterOracleTest, FiltersKeepEveryRowThePredicateKeeps) {
  duckdb::DuckDB db(nullptr);
  duckdb::Connection con(db);
  load_rows(con, dir_ / "rows.jsonl");
  // This seed is separate from the one for the rows, so requests can be varied without changing
  // the data.
  Generator gen(7);
  int exact_checked = 0, narrowed = 0;
  for (int round = 0; round < 600; ++round) {
    const std::size_t n = 1 + gen.pick(3);
    std::string filters, where;
    bool exact = true;
    for (std::size_t i = 0; i < n; ++i) {
      const Probe p = probe(gen, 0);
      filters += (i > 0 ? "," : "") + p.json;
      where += (i > 0 ? " AND " : "") + p.sql;
      // Filters are joined with AND, so a single inexact one can let extra rows through and rules
      // out the equality check.
      exact = exact && p.exact;
    }
    const std::string request = "{\"filters\":[" + filters + "]}";
    const auto from_index = index_rows(request);
    const auto from_duckdb = duckdb_rows(con, where);
    std::vector<std::uint32_t> missing;
    // Lists DuckDB's rows that the index lost. Both inputs have to be sorted, which std::set
    // ensures.
    std::set_difference(from_duckdb.begin(), from_duckdb.end(), from_index.begin(), from_index.end(),
                        std::back_inserter(missing));
    EXPECT_TRUE(missing.empty()) << request << "\nWHERE " << where << "\nmissing " << missing.size() << " rows, first "
                                 << (missing.empty() ? 0 : missing[0]);
    if (exact) {
      ++exact_checked;
      EXPECT_EQ(from_index, from_duckdb) << request << "\nWHERE " << where;
    }
    if (from_index.size() < rows_.size()) ++narrowed;
  }
  // The requests are varied enough to test both sides.
  EXPECT_GT(exact_checked, 100);
  // Without this, a builder that answered every request with all documents would pass the subset
  // check; more than half of the 600 requests must leave out at least one row.
  EXPECT_GT(narrowed, 300);
}

}  // namespace
}  // namespace quarrix::client
