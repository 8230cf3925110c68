/*
 * Whole columnar files are written to memory, reopened and read back by name and type, and then
 * damaged in chosen or random places. Most tests follow one path: ColumnarWriter records values,
 * serialize yields the bytes, ColumnarReader finds the handles of a name, and TypedColumn opens
 * one of them. Where the writer would not produce the wanted input, the tests build the bytes by
 * hand or edit a good file at offsets counted from its end. Those offsets rest on a 20-byte
 * footer: an 8-byte name table length, then the row count, version and magic number in 4 bytes
 * each.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "quarrix/columnar/column_values/u64_codecs.hpp"
#include "quarrix/columnar/reader/columnar_reader.hpp"
#include "quarrix/columnar/reader/typed_column.hpp"
#include "quarrix/columnar/writer/column_serializer.hpp"
#include "quarrix/columnar/writer/columnar_writer.hpp"
#include "quarrix/sstable/sstable_writer.hpp"

namespace quarrix::columnar {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes serialize(ColumnarWriter& w, std::uint32_t num_rows) {
  Bytes out;
  VecSink sink(out);
  auto s = w.serialize(num_rows, sink);
  EXPECT_TRUE(s.has_value()) << s.error().message();
  return out;
}

// For files that must open; tests of refused files call ColumnarReader::open themselves.
std::shared_ptr<const ColumnarReader> open_file(const Bytes& bytes) {
  auto r = ColumnarReader::open(FileSlice(OwnedBytes(bytes)));
  EXPECT_TRUE(r.has_value()) << r.error().message();
  return *r;
}

std::vector<ColumnType> types_of(const std::vector<ColumnHandle>& handles) {
  std::vector<ColumnType> out;
  for (const auto& h : handles) out.push_back(h.column_type());
  return out;
}

// One name can hold columns of several types, so the type picks among the handles.
TypedColumn open_only(const ColumnarReader& r, std::string_view name, ColumnType type) {
  auto handles = r.read_columns(name);
  EXPECT_TRUE(handles.has_value());
  for (const auto& h : *handles) {
    if (h.column_type() != type) continue;
    auto col = TypedColumn::open(h);
    EXPECT_TRUE(col.has_value()) << col.error().message();
    return std::move(*col);
  }
  ADD_FAILURE() << "no column " << name;
  // A TypedColumn can be made only by its open functions, so there is no empty one to return. The
  // throw ends the test after the failure is recorded.
  throw std::runtime_error("missing column");
}

// Gives the terms in row order with repeats kept, which lets the callers check whether a
// document's values were sorted.
std::vector<std::string> terms_of_doc(const DictionaryColumn& col, std::uint32_t doc) {
  std::vector<std::string> out;
  for (std::uint64_t ord : col.ordinal_column().values_for_doc(doc)) {
    std::string text;
    EXPECT_TRUE(*col.text_for_ord(ord, text));
    out.push_back(text);
  }
  return out;
}

TEST(ColumnarFileTest, EmptyWriterIsTableAndFooter) {
  ColumnarWriter w;
  const Bytes file = serialize(w, 0);
  ASSERT_GE(file.size(), 20u);
  std::uint64_t dict_len;
  std::memcpy(&dict_len, file.data() + file.size() - 20, 8);
  // With no column data the name table fills everything before the footer, so its length is the
  // file size less 20.
  EXPECT_EQ(dict_len, file.size() - 20);
  // Row count 0, version 2 and the magic number, each with the low byte first.
  EXPECT_EQ(Bytes(file.end() - 12, file.end()), (Bytes{0, 0, 0, 0, 2, 0, 0, 0, 0x02, 0x71, 0x77, 0x42}));
  auto reader = open_file(file);
  EXPECT_EQ(reader->num_docs(), 0u);
  EXPECT_TRUE(reader->enumerate_columns()->empty());
  EXPECT_TRUE(reader->read_columns("missing")->empty());
}

TEST(ColumnarFileTest, EveryTypeRoundTrips) {
  ColumnarWriter w;
  const std::uint32_t n = 6;
  // Without this the small values could be stored as another numeric type: in NamesTypesAndPaths
  // an unforced u64 of 2 is read back as I64.
  w.force_numerical_type("u", NumericalType::U64);
  for (std::uint32_t d = 0; d < n; ++d) {
    w.record_numerical(d, "u", NumericalValue::u64(1000 + d * 10));
    w.record_numerical(d, "i", NumericalValue::i64(-static_cast<std::int64_t>(d)));
    // Skipping the odd documents makes this column optional rather than full.
    if (d % 2 == 0) w.record_numerical(d, "f", NumericalValue::f64(d * 0.5));
    w.record_datetime(d, "t", 1'700'000'000'000 + d);
    w.record_bool(d, "b", d % 3 == 0);
    Ipv6Addr ip{};
    ip[15] = static_cast<std::uint8_t>(d);
    if (d != 1) w.record_ip_addr(d, "ip", ip);
  }
  const std::vector<std::string> recorded{"b", "a", "b", "c", "a", "a"};
  for (std::uint32_t d = 0; d < n; ++d) w.record_str(d, "s", recorded[d]);
  // Contains a zero byte and is not UTF-8, so it shows that byte terms pass through unchanged.
  const std::uint8_t raw[] = {0xFF, 0x00, 0x01};
  w.record_bytes(2, "raw", raw);
  const Bytes file = serialize(w, n);
  auto r = open_file(file);
  EXPECT_EQ(r->num_docs(), n);

  const auto u = open_only(*r, "u", ColumnType::U64);
  const auto& uc = *u.get_if<Column<std::uint64_t>>();
  EXPECT_EQ(uc.index.cardinality(), Cardinality::Full);
  for (std::uint32_t d = 0; d < n; ++d) EXPECT_EQ(uc.values_for_doc(d), std::vector<std::uint64_t>{1000 + d * 10});
  const auto i = open_only(*r, "i", ColumnType::I64);
  EXPECT_EQ(i.get_if<Column<std::int64_t>>()->values_for_doc(4), std::vector<std::int64_t>{-4});
  const auto f = open_only(*r, "f", ColumnType::F64);
  const auto& fc = *f.get_if<Column<double>>();
  EXPECT_EQ(fc.index.cardinality(), Cardinality::Optional);
  // Document 4 is the third with a value; its row is 2, not 4, and holds 4 * 0.5.
  EXPECT_EQ(fc.values_for_doc(4), std::vector<double>{2.0});
  EXPECT_TRUE(fc.values_for_doc(3).empty());
  const auto t = open_only(*r, "t", ColumnType::DateTime);
  EXPECT_EQ(t.get_if<Column<DateTime>>()->values_for_doc(2)[0].timestamp, 1'700'000'000'002);
  const auto b = open_only(*r, "b", ColumnType::Bool);
  EXPECT_EQ(b.get_if<Column<bool>>()->values_for_doc(3), std::vector<bool>{true});
  const auto ip = open_only(*r, "ip", ColumnType::IpAddr);
  const auto& ipc = *ip.get_if<Column<Ipv6Addr>>();
  EXPECT_TRUE(ipc.values_for_doc(1).empty());
  EXPECT_EQ(ipc.values_for_doc(5)[0][15], 5);

  const auto s = open_only(*r, "s", ColumnType::Str);
  const auto& sc = *s.get_if<DictionaryColumn>();
  EXPECT_EQ(sc.num_terms(), 3u);
  for (std::uint32_t d = 0; d < n; ++d) EXPECT_EQ(terms_of_doc(sc, d), std::vector<std::string>{recorded[d]});
  std::vector<std::uint8_t> term;
  // The three terms have ordinals 0 to 2. An ordinal just past them is an ordinary false, not an
  // error.
  EXPECT_FALSE(*sc.bytes_for_ord(3, term));
  EXPECT_TRUE(*sc.bytes_for_ord(2, term));
  EXPECT_EQ(std::string(term.begin(), term.end()), "c");

  const auto raw_col = open_only(*r, "raw", ColumnType::Bytes);
  EXPECT_EQ(raw_col.column_type(), ColumnType::Bytes);
  const auto& rc = *raw_col.get_if<DictionaryColumn>();
  // Ordinals belong to one column's dictionary, so the sole term here is 0 whatever the column "s"
  // holds.
  ASSERT_EQ(rc.ordinal_column().values_for_doc(2), std::vector<std::uint64_t>{0});
  EXPECT_TRUE(*rc.bytes_for_ord(0, term));
  EXPECT_EQ(term, (Bytes{0xFF, 0x00, 0x01}));
  EXPECT_TRUE(rc.ordinal_column().values_for_doc(1).empty());
}

TEST(ColumnarFileTest, RegisteredColumnInEmptySegmentIsFull) {
  ColumnarWriter w;
  // Registering creates the column without a value. With zero rows no document lacks one, so the
  // index is full; in a file of five rows the same column comes out optional.
  w.register_column("flag", ColumnType::Bool, false);
  auto r = open_file(serialize(w, 0));
  const auto flag = open_only(*r, "flag", ColumnType::Bool);
  EXPECT_EQ(flag.get_if<Column<bool>>()->index.cardinality(), Cardinality::Full);
  EXPECT_EQ(flag.get_if<Column<bool>>()->values->num_rows(), 0u);
}

TEST(ColumnarFileTest, FullStrColumnStoresSortedDictionaryOrdinals) {
  ColumnarWriter w;
  w.record_str(0, "s", "b");
  w.record_str(1, "s", "a");
  w.record_str(2, "s", "b");
  auto r = open_file(serialize(w, 3));
  const auto s = open_only(*r, "s", ColumnType::Str);
  const auto& ords = s.get_if<DictionaryColumn>()->ordinal_column();
  std::vector<std::uint64_t> rows;
  // Reads the values without the index, which works because row and document are the same in a
  // full column.
  for (std::uint32_t row = 0; row < 3; ++row) rows.push_back(ords.values->get_val(row));
  // Ordinals in order of first use would be 0, 1, 0. Sorting the dictionary puts "a" first, so the
  // stored ordinals must be renumbered to 1, 0, 1.
  EXPECT_EQ(rows, (std::vector<std::uint64_t>{1, 0, 1}));
}

TEST(ColumnarFileTest, MultivaluedRowOrderAndSorting) {
  ColumnarWriter w;
  // The last argument asks for each document's values to be sorted. "plain" gets the same input
  // without it and keeps the order of recording.
  w.register_column("sorted", ColumnType::Str, true);
  for (const char* name : {"sorted", "plain"}) {
    for (const char* term : {"c", "a", "b", "a"}) w.record_str(1, name, term);
    w.record_str(3, name, "z");
  }
  auto r = open_file(serialize(w, 4));
  const auto sorted = open_only(*r, "sorted", ColumnType::Str);
  const auto plain = open_only(*r, "plain", ColumnType::Str);
  EXPECT_EQ(sorted.get_if<DictionaryColumn>()->ordinal_column().index.cardinality(), Cardinality::Multivalued);
  // Sorting must not drop the second "a".
  EXPECT_EQ(terms_of_doc(*sorted.get_if<DictionaryColumn>(), 1), (std::vector<std::string>{"a", "a", "b", "c"}));
  EXPECT_EQ(terms_of_doc(*plain.get_if<DictionaryColumn>(), 1), (std::vector<std::string>{"c", "a", "b", "a"}));
  EXPECT_TRUE(terms_of_doc(*plain.get_if<DictionaryColumn>(), 0).empty());
  EXPECT_EQ(terms_of_doc(*plain.get_if<DictionaryColumn>(), 3), std::vector<std::string>{"z"});
}

TEST(ColumnarFileTest, NamesTypesAndPaths) {
  ColumnarWriter w;
  w.record_str(0, "a", "x");
  w.record_numerical(0, "a", NumericalValue::i64(1));
  // The byte 1 separates the steps of a JSON path. The literal is split in two because the hex
  // escape would otherwise take in the letter b.
  w.record_numerical(0, std::string_view("a\x01" "b", 3), NumericalValue::u64(2));
  // The explicit length carries the name past its zero byte, where a plain C string would end.
  w.record_numerical(0, std::string_view("bad\0name", 8), NumericalValue::u64(3));
  w.record_numerical(0, "\xFF", NumericalValue::u64(4));
  w.record_numerical(0, "", NumericalValue::u64(5));
  w.register_column("never", ColumnType::Str, false);
  w.register_column("flag", ColumnType::Bool, false);
  auto r = open_file(serialize(w, 5));

  // Both columns share the name and come out by type code, not in the order they were recorded.
  EXPECT_EQ(types_of(*r->read_columns("a")), (std::vector<ColumnType>{ColumnType::I64, ColumnType::Str}));
  // Only the column below "a" is returned; the two stored under "a" itself are not.
  EXPECT_EQ(types_of(*r->read_path_columns("a")), std::vector<ColumnType>{ColumnType::I64});
  EXPECT_EQ(r->read_columns("\xFF")->size(), 1u);
  EXPECT_EQ(r->read_columns("")->size(), 1u);
  // A stored key uses a zero byte to divide name and type code. The column with a zero inside its
  // name is found neither under the full name nor under its first part, and the listing below
  // lacks it.
  EXPECT_TRUE(r->read_columns(std::string_view("bad\0name", 8))->empty());
  EXPECT_TRUE(r->read_columns("bad")->empty());
  auto all = *r->enumerate_columns();
  std::vector<std::string> names;
  for (const auto& [name, h] : all) names.push_back(name);
  // The invalid name 0xFF is shown as the replacement character, though the lookup above had to
  // use the raw byte.
  EXPECT_EQ(names, (std::vector<std::string>{"", "a", "a", std::string("a\x01" "b"), "flag", "never", "\xEF\xBF\xBD"}));

  // Registered without values: optional with no document, an empty dictionary, zero rows.
  const auto never = open_only(*r, "never", ColumnType::Str);
  const auto& nc = *never.get_if<DictionaryColumn>();
  EXPECT_EQ(nc.num_terms(), 0u);
  EXPECT_EQ(nc.ordinal_column().index.cardinality(), Cardinality::Optional);
  EXPECT_EQ(nc.ordinal_column().values->num_rows(), 0u);
  std::string text;
  EXPECT_FALSE(*nc.text_for_ord(0, text));
  const auto flag = open_only(*r, "flag", ColumnType::Bool);
  // Document 0 exists among the five rows, but no value was recorded for it.
  EXPECT_FALSE(flag.get_if<Column<bool>>()->index.has_value(0));
}

TEST(ColumnarFileTest, LongTermsStayWhole) {
  ColumnarWriter w;
  // 70000 is more than a 16-bit length can hold.
  const std::string base(70000, 'q');
  // The two terms differ only in their last byte, so cutting either one short would merge them and
  // leave a single term.
  const std::string other = base.substr(0, 69999) + "r";
  w.record_str(0, "s", base);
  w.record_str(1, "s", other);
  w.record_str(2, "s", base);
  auto r = open_file(serialize(w, 3));
  const auto s = open_only(*r, "s", ColumnType::Str);
  const auto& sc = *s.get_if<DictionaryColumn>();
  EXPECT_EQ(sc.num_terms(), 2u);
  EXPECT_EQ(terms_of_doc(sc, 0)[0], base);
  EXPECT_EQ(terms_of_doc(sc, 1)[0], other);
  EXPECT_EQ(terms_of_doc(sc, 2)[0], base);
}

TEST(ColumnarFileTest, FullU64ColumnEndsWithIndexLengthOne) {
  ColumnarWriter w;
  w.force_numerical_type("u", NumericalType::U64);
  w.record_numerical(0, "u", NumericalValue::u64(9));
  const Bytes file = serialize(w, 1);
  auto r = open_file(file);
  const auto handles = *r->read_columns("u");
  auto bytes = *handles[0].bytes_slice().read_bytes();
  EXPECT_EQ(bytes[0], 0);  // Full
  // The full index is one byte long, and that length closes the column.
  EXPECT_EQ(Bytes(bytes.data() + bytes.len() - 4, bytes.data() + bytes.len()), (Bytes{1, 0, 0, 0}));
}

TEST(ColumnarFileTest, CorruptFilesAndColumnsAreRefused) {
  ColumnarWriter w;
  w.record_numerical(0, "u", NumericalValue::u64(9));
  // C3 promises a continuation byte that 28 is not. The writer accepts such a string; only reading
  // it as text fails.
  w.record_str(0, "s", "\xC3\x28");
  const Bytes good = serialize(w, 1);
  auto bad_version = good;
  // The version's low byte stands eight bytes from the end, before the four of the magic number.
  bad_version[bad_version.size() - 8] = 3;
  EXPECT_EQ(ColumnarReader::open(FileSlice(OwnedBytes(bad_version))).error().message(), "Invalid data");
  auto bad_magic = good;
  bad_magic.back() = 0x43;
  EXPECT_EQ(ColumnarReader::open(FileSlice(OwnedBytes(bad_magic))).error().message(), "Invalid data");
  auto version1 = good;
  // Version 1 is still readable, so the same file with that number must open.
  version1[version1.size() - 8] = 1;
  EXPECT_TRUE(ColumnarReader::open(FileSlice(OwnedBytes(version1))).has_value());
  auto long_dict = good;
  // Changes the seventh byte of the name table length, making it far larger than the file.
  long_dict[long_dict.size() - 14] = 0x7F;
  EXPECT_FALSE(ColumnarReader::open(FileSlice(OwnedBytes(long_dict))).has_value());
  // Ten bytes cannot hold the footer.
  EXPECT_FALSE(ColumnarReader::open(FileSlice(OwnedBytes(Bytes(10, 0)))).has_value());

  auto r = open_file(good);
  const auto s = open_only(*r, "s", ColumnType::Str);
  // Starts non-empty to show that a failed read clears the text and leaves no old content behind.
  std::string text = "kept?";
  auto t = s.get_if<DictionaryColumn>()->text_for_ord(0, text);
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().message(), "Not valid utf-8");
  EXPECT_TRUE(text.empty());
  std::vector<std::uint8_t> raw;
  // The same term is available as raw bytes, where no encoding is required.
  EXPECT_TRUE(*s.get_if<DictionaryColumn>()->bytes_for_ord(0, raw));

  // Column bytes: a values part starting with codec byte 3, a short column, an index length too large.
  Bytes codec3{0, 3, 1, 0, 0, 0};
  EXPECT_EQ(TypedColumn::open_bytes(OwnedBytes(codec3), ColumnType::U64, 2).error().message(), "Failed to read codec type");
  // The index takes the single byte before the trailer, so the values part is empty and has no
  // codec byte to read.
  Bytes empty_values{0, 1, 0, 0, 0};
  EXPECT_EQ(TypedColumn::open_bytes(OwnedBytes(empty_values), ColumnType::I64, 2).error().message(),
            "Failed to read codec type");
  // Two bytes are fewer than the trailer alone.
  EXPECT_FALSE(TypedColumn::open_bytes(OwnedBytes(Bytes{1, 0}), ColumnType::U64, 2).has_value());
  // An index length of 9 exceeds the one byte present. Read as a string column below, the same
  // number is taken as the dictionary length and fails likewise.
  EXPECT_FALSE(TypedColumn::open_bytes(OwnedBytes(Bytes{0, 9, 0, 0, 0}), ColumnType::U64, 2).has_value());
  EXPECT_FALSE(TypedColumn::open_bytes(OwnedBytes(Bytes{0, 9, 0, 0, 0}), ColumnType::Str, 2).has_value());
  EXPECT_FALSE(TypedColumn::open_bytes(OwnedBytes(Bytes{0, 0, 2, 0, 0, 0, 1, 0, 0, 0}), ColumnType::IpAddr, 2).has_value());
}

// A file of empty columns under the given raw keys.
Bytes file_with_keys(const std::vector<Bytes>& keys) {
  Bytes names;
  sstable::VecSink sink(names);
  // Writing the name table directly gets keys into a file without going through the column writer.
  sstable::SSTableWriter writer(sink, sstable::ValueKind::Range);
  for (const auto& k : keys) EXPECT_TRUE(writer.insert(k, sstable::ValueRange{0, 0}));
  EXPECT_TRUE(writer.finish());
  // The ranges are all empty and there is no column data, so the file starts with the name table.
  Bytes file = names;
  const std::uint64_t len = names.size();
  for (int i = 0; i < 8; ++i) file.push_back(static_cast<std::uint8_t>(len >> (8 * i)));
  // Row count, version and magic number complete the footer, low byte first as in the length
  // before them.
  for (std::uint32_t v : {0u, 2u, kColumnarMagic})
    for (int i = 0; i < 4; ++i) file.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  return file;
}

TEST(ColumnarFileTest, BadColumnKeys) {
  // The file itself opens: keys are decoded when columns are looked up or listed, and the error
  // appears there.
  auto empty_key = open_file(file_with_keys({Bytes{}}));
  EXPECT_EQ(empty_key->enumerate_columns().error().message(), "Empty column name.");
  // A key is the name, a zero byte and the type code, here one that no column type has.
  auto code8 = open_file(file_with_keys({Bytes{'a', 0, 8}}));
  EXPECT_EQ(code8->read_columns("a").error().message(), "Unknown column code `8`");
  // One byte is too short for the zero and the code that end a key.
  auto short_key = open_file(file_with_keys({Bytes{1}}));
  EXPECT_FALSE(short_key->enumerate_columns().has_value());
}

TEST(ColumnarFileTest, VersionOneMultivaluedColumn) {
  // Start rows by document for 3 documents: doc 0 rows 0-1, doc 1 none, doc 2 row 2.
  Bytes column{2};
  VecSink sink(column);
  // Three documents need four start rows, the last one closing document 2. Document 1 is empty
  // because its start and the next are both 2.
  std::vector<std::uint64_t> starts{0, 2, 2, 3}, values{10, 11, 12};
  SpanIterable<std::uint64_t> s(starts), v(values);
  ASSERT_TRUE(write_u64_column_values(s, kRowIdCodecs, sink));
  // Must be taken before the values are appended, since it marks where the index ends. It includes
  // the leading cardinality byte, and the trailer below gives it one byte, so the index has to
  // stay under 256 bytes.
  const auto index_len = static_cast<std::uint8_t>(column.size());
  ASSERT_TRUE(write_u64_column_values(v, kNumericCodecs, sink));
  column.insert(column.end(), {index_len, 0, 0, 0});
  auto col = TypedColumn::open_bytes(OwnedBytes(column), ColumnType::U64, 1);
  ASSERT_TRUE(col.has_value()) << col.error().message();
  const auto& c = *col->get_if<Column<std::uint64_t>>();
  EXPECT_EQ(c.values_for_doc(0), (std::vector<std::uint64_t>{10, 11}));
  EXPECT_TRUE(c.values_for_doc(1).empty());
  EXPECT_EQ(c.values_for_doc(2), std::vector<std::uint64_t>{12});
  // The same bytes read as version 2 expect an optional part and fail.
  EXPECT_FALSE(TypedColumn::open_bytes(OwnedBytes(column), ColumnType::U64, 2).has_value());
}

TEST(ColumnarFileTest, DictionaryColumnErrors) {
  ColumnarWriter w;
  w.record_str(0, "s", "x");
  w.record_str(1, "s", "y");
  auto r = open_file(serialize(w, 2));
  // Copies the column into a vector of its own, which the cases below can edit.
  const Bytes column = [&] {
    auto b = *(*r->read_columns("s"))[0].bytes_slice().read_bytes();
    return Bytes(b.data(), b.data() + b.len());
  }();
  std::uint32_t dict_len;
  std::memcpy(&dict_len, column.data() + column.size() - 4, 4);
  auto version4 = column;
  // The dictionary ends with its four-byte format version, so this is that number's low byte.
  version4[dict_len - 4] = 4;
  EXPECT_EQ(TypedColumn::open_bytes(OwnedBytes(version4), ColumnType::Str, 2).error().message(),
            "Unsupported sstable version, expected one of [2, 3], found 4");
  // The ordinal column: a one-byte Full index, then the values starting with their codec byte.
  auto codec7 = column;
  codec7[dict_len + 1] = 7;
  EXPECT_EQ(TypedColumn::open_bytes(OwnedBytes(codec7), ColumnType::Str, 2).error().message(),
            "Failed to read codec type");
  auto long_dict = column;
  // The third byte of the dictionary length counts in steps of 65536, far more than this small
  // column has.
  long_dict[long_dict.size() - 2] = 1;
  EXPECT_FALSE(TypedColumn::open_bytes(OwnedBytes(long_dict), ColumnType::Str, 2).has_value());
}

TEST(ColumnarFileTest, IndexAndValuesMustAgree) {
  // An optional index of one document over two values.
  Bytes column;
  VecSink sink(column);
  std::vector<std::uint32_t> docs{1};
  SpanIterable<std::uint32_t> d(docs);
  // The index covers three documents and gives a row only to document 1.
  const auto index_len = *serialize_column_index(WritableColumnIndex{WritableColumnIndex::Optional{&d, 3}}, sink);
  std::vector<std::uint64_t> values{5, 6};
  SpanIterable<std::uint64_t> v(values);
  ASSERT_TRUE(write_u64_column_values(v, kNumericCodecs, sink));
  column.insert(column.end(), {static_cast<std::uint8_t>(index_len), 0, 0, 0});
  // Both parts open on their own; the refusal comes from comparing one row in the index with two
  // values. Without it the second value would belong to no document.
  EXPECT_FALSE(TypedColumn::open_bytes(OwnedBytes(column), ColumnType::U64, 2).has_value());
}

// Damaged files: every byte flip either fails to open or reads without leaving the bytes (run
// under the sanitizers to see the latter).
TEST(ColumnarFileTest, FlippedBytesNeverReadOutside) {
  ColumnarWriter w;
  // The columns cover different layouts: "n" skips every third document, "m" gives every fifth a
  // second value, "s" repeats 17 terms, and "ip" has an address for each document.
  for (std::uint32_t d = 0; d < 700; ++d) {
    if (d % 3) w.record_numerical(d, "n", NumericalValue::u64(d * 7 % 600));
    w.record_numerical(d, "m", NumericalValue::i64(static_cast<std::int64_t>(d) - 300));
    if (d % 5 == 0) w.record_numerical(d, "m", NumericalValue::i64(d));
    w.record_str(d, "s", std::to_string(d % 17));
    Ipv6Addr ip{};
    ip[14] = static_cast<std::uint8_t>(d % 4);
    ip[15] = static_cast<std::uint8_t>(d);
    w.record_ip_addr(d, "ip", ip);
  }
  const Bytes good = serialize(w, 700);
  // A fixed seed makes every run damage the same bytes, so a failing round can be repeated.
  std::mt19937 rng(5);
  for (int round = 0; round < 400; ++round) {
    Bytes bad = good;
    // Makes one to three changes in turn. The mask is never zero, so each change really alters its
    // byte.
    for (int k = 0; k < 1 + round % 3; ++k) bad[rng() % bad.size()] ^= static_cast<std::uint8_t>(1 + rng() % 255);
    auto reader = ColumnarReader::open(FileSlice(OwnedBytes(bad)));
    // An error at any stage is an acceptable outcome. Only what opens is read further.
    if (!reader) continue;
    auto columns = (*reader)->enumerate_columns();
    if (!columns) continue;
    for (const auto& [name, handle] : *columns) {
      auto col = TypedColumn::open(handle);
      if (!col) continue;
      // Runs the read that fits the column type found, which may differ from the recorded one if a
      // type code was hit.
      std::visit(
          [&](const auto& c) {
            using C = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<C, DictionaryColumn>) {
              std::vector<std::uint8_t> term;
              // Follows each ordinal into the dictionary. The result is ignored because a damaged
              // ordinal may name no term.
              for (std::uint32_t d = 0; d < 700; ++d)
                for (auto ord : c.ordinal_column().values_for_doc(d)) (void)c.bytes_for_ord(ord, term);
            } else {
              for (std::uint32_t d = 0; d < 700; ++d) (void)c.values_for_doc(d);
              std::vector<std::uint32_t> rows;
              // Searching from the minimum to the maximum over all rows also drives the range
              // scan, whose code differs from the lookup by document.
              c.values->rows_in_value_range(c.values->min_value(), c.values->max_value(), 0,
                                            c.values->num_rows(), rows);
            }
          },
          col->variant());
    }
  }
}

}  // namespace
}  // namespace quarrix::columnar
