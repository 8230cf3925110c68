// Index statistics over an index written by the engine's index writer: every reported type, deletes,
// multi-valued documents, escapes, and the renderings on their own.

#include "quarrix-extension/quarrix-client/src/stats/column_stats.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/testing/temp_dir.hpp"
#include "quarrix/src/directory/mmap_directory.hpp"
#include "quarrix/src/index/meta_file.hpp"
#include "quarrix/src/indexer/index_writer.hpp"
#include "quarrix/src/schema/owned_value.hpp"
#include "quarrix/src/schema/term.hpp"

namespace quarrix::client {
namespace {

// The enumerators serve as field ids in the documents below, so their order must match the order
// in which `stats_schema` adds the fields.
enum : std::uint32_t { kKey, kTitle, kN, kU, kF, kB, kD, kBy, kOdd, kBody, kIp, kTag, kEmpty };

Schema stats_schema() {
  SchemaBuilder b;
  NumericOptions key;
  // Indexed so that the fixture can delete by key, but not fast, so `key` must not show up in the
  // statistics.
  key.indexed = true;
  NumericOptions fast;
  fast.fast = true;
  TextOptions text_fast;
  text_fast.fast = FastFieldTextOptions::is_enabled(true);
  TextOptions text_plain;
  text_plain.stored = true;
  DateOptions date;
  date.fast = true;
  // The fixture stores a date one nanosecond before 1970; a coarser precision could not hold it.
  date.precision = DatePrecision::Nanoseconds;
  BytesOptions bytes;
  bytes.fast = true;
  IpAddrOptions ip;
  ip.fast = true;
  // Fields get their ids in the order added. Nine of the thirteen are reported: `key` and `body`
  // are not fast, and `ip` and `tag` are of kinds that the statistics leave out. The name with a
  // quote, a backslash and a newline exercises the escaping of column names.
  const bool ok = b.add_field(*FieldEntry::new_u64("key", key)) && b.add_field(*FieldEntry::new_text("title", text_fast)) &&
                  b.add_field(*FieldEntry::new_i64("n", fast)) && b.add_field(*FieldEntry::new_u64("u", fast)) &&
                  b.add_field(*FieldEntry::new_f64("f", fast)) && b.add_field(*FieldEntry::new_bool("b", fast)) &&
                  b.add_field(*FieldEntry::new_date("d", date)) && b.add_field(*FieldEntry::new_bytes("by", bytes)) &&
                  b.add_field(*FieldEntry::new_text("q\"b\\s\n", text_fast)) &&
                  b.add_field(*FieldEntry::new_text("body", text_plain)) && b.add_field(*FieldEntry::new_ip_addr("ip", ip)) &&
                  b.add_field(*FieldEntry::new_facet("tag", FacetOptions{})) &&
                  b.add_field(*FieldEntry::new_u64("empty", fast));
  EXPECT_TRUE(ok);
  return std::move(b).build();
}

Index create_index(const std::filesystem::path& folder, const Schema& schema) {
  auto mmap = MmapDirectory::open(folder);
  EXPECT_TRUE(mmap);
  auto managed = ManagedDirectory::wrap(std::make_unique<MmapDirectory>(std::move(*mmap)));
  EXPECT_TRUE(managed);
  // The metadata is written to the folder first and then loaded back, and the index is built from
  // what was read.
  EXPECT_TRUE(save_new_index_meta(schema, IndexSettings{}, *managed));
  SegmentMetaInventory inventory;
  auto meta = load_index_meta(*managed, inventory);
  return Index::from_parts(std::move(*managed), *meta, inventory);
}

using Doc = DocumentFields;

// Holds an index with two committed batches and one deleted document, and a reader opened after
// the last commit.
class IndexStats : public ::testing::Test {
 protected:
  void SetUp() override {
    index_.emplace(create_index(dir_.path(), stats_schema()));
    auto writer = IndexWriter::create(*index_);
    ASSERT_TRUE(writer) << writer.error().text();
    (*writer)->set_merge_policy(std::make_shared<NoMergePolicy>());
    // The lowest i64 checks that the full range is compared and rendered without overflow.
    const std::int64_t i64_min = std::numeric_limits<std::int64_t>::min();
    // First segment; key 99 is deleted afterwards and its values, all beyond the others, must not count.
    (*writer)->add_document(Doc{{kKey, std::uint64_t{1}}, {kTitle, "pear"}, {kN, i64_min}, {kF, std::nan("")},
                                {kB, true}, {kD, DateTime{-1}}, {kBy, Bytes{{0x00, 0xff}}}, {kOdd, "x\"y\n"},
                                {kBody, "zzz"}, {kIp, IpAddr{}}});
    (*writer)->add_document(Doc{{kKey, std::uint64_t{99}}, {kTitle, "aaa"}, {kN, std::int64_t{100}},
                                {kU, std::uint64_t{0}}, {kF, -9.0}, {kB, false}, {kD, DateTime{-5'000'000'000}},
                                {kBy, Bytes{{0x00}}}});
    // Committing here puts key 99 into a finished segment, so the later delete has to be honoured
    // through that segment's alive documents.
    ASSERT_TRUE((*writer)->commit());
    // Second segment: the second value of a multi-valued document counts too.
    (*writer)->add_document(Doc{{kKey, std::uint64_t{2}}, {kTitle, "apple"}, {kTitle, "app"}, {kN, std::int64_t{7}},
                                {kU, std::uint64_t{5}}, {kU, std::numeric_limits<std::uint64_t>::max()}, {kF, -0.5},
                                {kB, true}, {kBy, Bytes{{0x01}}}});
    (*writer)->add_document(Doc{{kKey, std::uint64_t{3}}, {kF, 3.0}});
    (*writer)->delete_term(Term::from_field_u64(Field(kKey), 99));
    // The delete takes effect with this commit, together with the second batch.
    ASSERT_TRUE((*writer)->commit());
    ASSERT_TRUE(IndexWriter::finish(std::move(*writer)));
    // With manual reload the reader shows the state at its opening, so it is built after the final
    // commit.
    auto reader = IndexReaderBuilder{*index_, ReloadMode::Manual}.try_build();
    ASSERT_TRUE(reader) << reader.error().text();
    reader_.emplace(std::move(*reader));
  }

  // Members are destroyed in reverse order, so the folder outlives the index and the reader that
  // use its files.
  plat::testing::TempDir dir_;
  std::optional<Index> index_;
  std::optional<IndexReader> reader_;
};

// Four documents were added and one deleted, hence three rows. Counting key 99 would change
// several minimums: title to "aaa", u to "0", f to "-9", b to "false" and by to "00". The title
// minimum "app" is a second value of its document, the NaN in f gives way to real numbers, and
// `empty` stays listed with nulls.
TEST_F(IndexStats, ExactJsonOverEveryReportedType) {
  const auto stats = collect_column_stats(*reader_, index_->schema());
  const std::uint64_t rows = live_row_count(reader_->searcher());
  EXPECT_EQ(rows, 3u);
  EXPECT_EQ(write_stats_json(stats, rows),
            R"({"row_count":3,"columns":[)"
            R"({"column":"title","min":"app","max":"pear"},)"
            R"({"column":"n","min":"-9223372036854775808","max":"7"},)"
            R"({"column":"u","min":"5","max":"18446744073709551615"},)"
            R"({"column":"f","min":"-0.5","max":"3"},)"
            R"({"column":"b","min":"true","max":"true"},)"
            R"({"column":"d","min":"1969-12-31 23:59:59.999999","max":"1969-12-31 23:59:59.999999"},)"
            R"({"column":"by","min":"00ff","max":"01"},)"
            R"({"column":"q\"b\\s\u000a","min":"x\"y\u000a","max":"x\"y\u000a"},)"
            R"({"column":"empty","min":null,"max":null}]})");
}

// With no segments the loops over them do not run, so each reported field comes back with its name
// and without values instead of being dropped.
TEST(IndexStatsEmpty, NoSegmentsListsEveryFieldWithoutValues) {
  plat::testing::TempDir dir;
  Index index = create_index(dir.path(), stats_schema());
  auto reader = IndexReaderBuilder{index, ReloadMode::Manual}.try_build();
  ASSERT_TRUE(reader);
  const auto stats = collect_column_stats(*reader, index.schema());
  ASSERT_EQ(stats.size(), 9u);
  for (const auto& s : stats) EXPECT_FALSE(s.min || s.max) << s.column;
  EXPECT_EQ(write_stats_json({}, 0), R"({"row_count":0,"columns":[]})");
}

TEST(StatsRendering, Values) {
  const double nan = std::nan("");
  const double inf = std::numeric_limits<double>::infinity();
  // Whole numbers get no decimal point, large and small magnitudes get no exponent, and negative
  // zero keeps its sign.
  const std::vector<std::pair<double, std::string>> doubles = {
      {2.0, "2"}, {1e21, "1000000000000000000000"}, {1e-7, "0.0000001"}, {-0.0, "-0"}, {-0.5, "-0.5"},
      {0.1, "0.1"}, {nan, "NaN"}, {inf, "inf"}, {-inf, "-inf"}};
  for (const auto& [v, text] : doubles) EXPECT_EQ(format_f64_value(v), text);

  // The negative cases check the borrow: -1'500'000'000 splits into second -1 and fraction
  // -500000000, which becomes second -2 and fraction 500000000, so 23:59:58.500000. The two limits
  // bound the years that can occur, 1677 to 2262.
  const std::vector<std::pair<std::int64_t, std::string>> dates = {
      {0, "1970-01-01 00:00:00.000000"},
      {1700000000123456789, "2023-11-14 22:13:20.123456"},
      {-1, "1969-12-31 23:59:59.999999"},
      {-1'500'000'000, "1969-12-31 23:59:58.500000"},
      {std::numeric_limits<std::int64_t>::min(), "1677-09-21 00:12:43.145224"},
      {std::numeric_limits<std::int64_t>::max(), "2262-04-11 23:47:16.854775"}};
  for (const auto& [v, text] : dates) EXPECT_EQ(format_date_value(v), text);

  // The byte 0x0a checks that a leading zero digit is kept.
  const std::vector<std::uint8_t> bytes = {0x00, 0xff, 0x0a};
  EXPECT_EQ(hex_encode_bytes(bytes), "00ff0a");
  EXPECT_EQ(hex_encode_bytes({}), "");
}

}  // namespace
}  // namespace quarrix::client
