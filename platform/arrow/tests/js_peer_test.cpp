// The JavaScript apache-arrow package as a real peer: it reads the IPC streams we write, and we
// read the streams it writes.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <nlohmann/json.hpp>
#include <sstream>
#include <unistd.h>

#include "platform/arrow/ipc_stream.hpp"
#include "platform/arrow/tests/sample_batches.hpp"

namespace plat::arrow {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Each test gets a scratch directory of its own, named from the process id and the test name, so
// test processes running side by side do not overwrite each other's files. Streams pass between
// C++ and node as files in it, while a script's report comes back on standard output.
class JsPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("vl-arrow-peer-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs a script of tests/peers/arrow with `file` as its argument; returns its standard output.
  static std::string run_script(const std::string& script, const fs::path& file) {
    // The command goes through a shell, and the single quotes keep a path with spaces as one
    // argument.
    const std::string command = std::string("'") + VL_NODE_EXECUTABLE + "' '" + VL_ARROW_PEER_SCRIPTS + "/" + script +
                                "' '" + file.string() + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) throw std::runtime_error("cannot run node");
    std::string out;
    char chunk[4096];
    std::size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) out.append(chunk, n);
    const int status = ::pclose(pipe);
    // pclose returns the raw wait status, not the exit code: on Linux a script that exits with 1
    // is reported here as 256. Only standard output is captured, so the script's own error text
    // goes to the test's standard error.
    if (status != 0) throw std::runtime_error(script + " failed with status " + std::to_string(status));
    return out;
  }

  fs::path dir_;
};

std::string hex(std::string_view bytes) {
  std::ostringstream out;
  // The loop variable is unsigned because a signed 0xff would widen to ffffffff. The width applies
  // to one output only and is therefore set again for each byte: the bytes 00 ff give "00ff".
  for (unsigned char c : bytes) out << std::hex << std::setw(2) << std::setfill('0') << static_cast<int>(c);
  return out.str();
}

// The value as read_stream.js prints it.
json peer_value(const Array& array, std::int64_t i) {
  // Nulls are settled before the switch, so the slot under a null is not read. Nested values come
  // back through this function and get the same check.
  if (array.is_null(i)) return nullptr;
  switch (array.type()->id()) {
    case TypeId::Boolean: return array.bool_value(i);
    case TypeId::Int8: return array.value<std::int8_t>(i);
    case TypeId::Int16: return array.value<std::int16_t>(i);
    case TypeId::Int32: return array.value<std::int32_t>(i);
    case TypeId::UInt8: return array.value<std::uint8_t>(i);
    case TypeId::UInt16: return array.value<std::uint16_t>(i);
    case TypeId::UInt32: return array.value<std::uint32_t>(i);
    // 64-bit integers are compared as text because a JavaScript number is exact only up to 2^53:
    // the sample's 9007199254740993 would come back as 9007199254740992. A timestamp is its raw
    // count in the column's unit.
    case TypeId::Int64:
    case TypeId::Timestamp: return std::to_string(array.value<std::int64_t>(i));
    case TypeId::UInt64: return std::to_string(array.value<std::uint64_t>(i));
    case TypeId::Float32: return static_cast<double>(array.value<float>(i));
    case TypeId::Float64: return array.value<double>(i);
    case TypeId::Utf8:
    case TypeId::LargeUtf8: return std::string(array.string_value(i));
    // JSON strings must be UTF-8, which arbitrary bytes such as ff are not, hence hex.
    case TypeId::Binary: return hex(array.string_value(i));
    case TypeId::Struct: {
      json out = json::object();
      for (std::size_t k = 0; k < array.type()->children().size(); ++k) {
        // A struct's children run parallel to it, so row i of the struct is row i of each child.
        out[array.type()->children()[k].name()] = peer_value(array.field(k), i);
      }
      return out;
    }
    case TypeId::List: {
      json out = json::array();
      // The range is half open and indexes the child array that all rows share. For the lists
      // [1,2], null, [], [null,5], row 0 takes slots 0 and 1, row 2 has begin equal to end, and
      // row 3 takes slots 2 and 3.
      auto [begin, end] = array.list_range(i);
      for (auto k = begin; k < end; ++k) out.push_back(peer_value(array.values(), k));
      return out;
    }
    case TypeId::Map: {
      json out = json::array();
      auto [begin, end] = array.list_range(i);
      const auto entries = array.values();
      // Entries become [key, value] pairs and not an object, which keeps their order and any
      // repeated key. The sample's first map gives [["k","1"],["z",null]].
      for (auto k = begin; k < end; ++k) out.push_back({peer_value(entries.field(0), k), peer_value(entries.field(1), k)});
      return out;
    }
    case TypeId::Null: return nullptr;
    default: break;  // no arrays of the named-only types
  }
  return nullptr;
}

// Joins the batches into one array per column, keyed by field name, so batch boundaries disappear
// and the tests check the batch count separately. The two sample batches of 4 and 1 rows give 5
// values per column; a batch without rows adds nothing.
json peer_columns(const std::vector<RecordBatchPtr>& batches, const Schema& schema) {
  json columns = json::object();
  for (std::size_t k = 0; k < schema.num_fields(); ++k) {
    json values = json::array();
    for (const auto& batch : batches) {
      for (std::int64_t i = 0; i < batch->num_rows(); ++i) values.push_back(peer_value(batch->column(k), i));
    }
    columns[schema.field(k).name()] = values;
  }
  return columns;
}

void write_file(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  // The stream's destructor flushes and closes the file on return, so it is complete before a
  // script opens it.
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::uint8_t> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // Stream buffer iterators take raw bytes and do not skip whitespace. A file that cannot be
  // opened gives an empty vector.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST_F(JsPeer, ReadsOurStreamWithEveryValue) {
  auto batches = testing::sample_batches();
  const auto& schema = *batches[0]->schema();
  // Matched to the fields by position, so the order must follow sample_schema.
  const std::vector<std::string> js_types{"Utf8",    "Int32",     "Int64",  "Float64",
                                          "Bool",    "Timestamp<MICROSECOND>", "Uint8", "Float32",
                                          "LargeUtf8", "Binary",  "Struct<{a:Int32, b:Utf8}>", "List<Int32>",
                                          "Map<{key:Utf8, value:Int64}>"};
  for (std::size_t alignment : {8u, 64u}) {
    SCOPED_TRACE("alignment " + std::to_string(alignment));
    const auto file = dir_ / "ours.arrows";
    write_file(file, *write_ipc_stream(batches[0]->schema(), batches, {alignment}));
    const auto seen = json::parse(run_script("read_stream.js", file));

    EXPECT_EQ(seen["batches"], 2);
    EXPECT_EQ(seen["schema"]["metadata"], json({{"origin", "apache-arrow"}}));
    // This has to stop the test on a mismatch, because the loop below indexes the parsed fields by
    // k without a range check.
    ASSERT_EQ(seen["schema"]["fields"].size(), schema.num_fields());
    for (std::size_t k = 0; k < schema.num_fields(); ++k) {
      const auto& field = seen["schema"]["fields"][k];
      EXPECT_EQ(field["name"], schema.field(k).name());
      EXPECT_EQ(field["type"], js_types[k]) << schema.field(k).name();
      EXPECT_EQ(field["nullable"], schema.field(k).nullable()) << schema.field(k).name();
    }
    const auto expected = peer_columns(batches, schema);
    for (const auto& [name, values] : expected.items()) EXPECT_EQ(seen["columns"][name], values) << name;
  }
}

TEST_F(JsPeer, ReadsSessionTableShapes) {
  // The column types of the session tables: an all-null batch, a zero-row batch, a full one.
  auto schema = make_schema({Field("user_id", utf8()), Field("version", int32()), Field("tokens", int64()),
                             Field("cost", float64()), Field("ok", boolean()),
                             Field("ts", timestamp(TimeUnit::Microsecond)), Field("meta", utf8(), true, {{"k", "v"}})});
  auto build = [&](int rows, bool nulls) {
    StringBuilder user, meta;
    Int32Builder version;
    Int64Builder tokens;
    Float64Builder cost;
    BooleanBuilder ok;
    TimestampBuilder ts(TimeUnit::Microsecond);
    for (int i = 0; i < rows; ++i) {
      if (nulls) {
        user.append_null(), version.append_null(), tokens.append_null(), cost.append_null();
        ok.append_null(), ts.append_null(), meta.append_null();
      } else {
        // The values stress the 64-bit columns: tokens are 2^40, 2^41 and 2^42, beyond 32 bits,
        // and the timestamps are -1, -1000001 and -2000001, before 1970 and off the whole second.
        // The empty meta text must stay distinct from null.
        user.append("user-" + std::to_string(i)), version.append(i), tokens.append(std::int64_t{1} << (40 + i));
        cost.append(i * 0.25), ok.append(i % 2 == 0), ts.append(-1'000'000 * i - 1), meta.append("");
      }
    }
    using testing::finished;
    return testing::make_batch(schema, {finished(user), finished(version), finished(tokens), finished(cost),
                                        finished(ok), finished(ts), finished(meta)});
  };
  // The batch without rows still counts as a batch, so the peer must report 3 batches but 6 values
  // per column: three nulls, then three values.
  std::vector<RecordBatchPtr> batches{build(3, true), build(0, false), build(3, false)};
  const auto file = dir_ / "tables.arrows";
  write_file(file, *write_ipc_stream(schema, batches));
  const auto seen = json::parse(run_script("read_stream.js", file));
  EXPECT_EQ(seen["batches"], 3);
  EXPECT_EQ(seen["schema"]["fields"][6]["metadata"], json({{"k", "v"}}));
  EXPECT_EQ(seen["schema"]["fields"][5]["type"], "Timestamp<MICROSECOND>");
  // Comparing the whole object also catches a missing or an extra column.
  EXPECT_EQ(seen["columns"], peer_columns(batches, *schema));
}

TEST_F(JsPeer, WeReadItsStream) {
  const auto file = dir_ / "theirs.arrows";
  // Here the argument is the file to be written, and the script's output is ignored; a failed
  // script still ends the test by the exception.
  run_script("write_stream.js", file);
  auto contents = read_ipc_stream(read_file(file));
  ASSERT_TRUE(contents) << contents.error().chain();
  const auto expected = testing::sample_batches();
  EXPECT_EQ(*contents->schema, *expected[0]->schema()) << contents->schema->to_string();
  ASSERT_EQ(contents->batches.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_TRUE(contents->batches[i]->equals(*expected[i]))
        << "batch " << i << ":\n" << contents->batches[i]->to_string() << "\nexpected:\n" << expected[i]->to_string();
  }
}

}  // namespace
}  // namespace plat::arrow
