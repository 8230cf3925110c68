// The scan, count, search and schema entry points over an index bundle in s3rver, put there by an
// independent client (@aws-sdk/client-s3): the answers equal those of the same bundle read from a
// local file, both with storage options from the caller and with credentials from the environment.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/arrow/c_stream.hpp"
#include "platform/testing/node_peer.hpp"
#include "platform/testing/run_process.hpp"
#include "platform/testing/temp_dir.hpp"
#include "quarrix-extension/quarrix-client/include/quarrix_client.h"
#include "quarrix-extension/quarrix-client/src/byte_source/tests/bundle_packer.hpp"
#include "quarrix-extension/quarrix-client/src/ffi/tests/scan_fixture.hpp"

namespace quarrix::client {
namespace {

namespace fs = std::filesystem;
using testing::ScanDoc;

// The peer is started with this key pair and the clients sign in with it, so both sides change
// together when it is edited here.
constexpr const char* kKeyId = "AKIDENTRY";
constexpr const char* kSecret = "entry/Secret+Key";
constexpr const char* kRegion = "us-east-1";
constexpr const char* kBucket = "bkt";
// Bucket and key repeat kBucket and the key that SetUpTestSuite passes to put(); if they drift
// apart, every test reading this URL finds no object.
constexpr const char* kUrl = "s3://bkt/team/scan.bundle";

std::string last_error() {
  const char* text = quarrix_last_error();
  return text == nullptr ? "<none>" : text;
}

// The stream's column names, then every row as the text of its values, in stream order.
std::vector<std::string> rows_of(ArrowArrayStream* stream) {
  auto reader = plat::arrow::CStreamReader::open(stream);
  EXPECT_TRUE(reader) << (reader ? "" : reader.error().chain());
  std::vector<std::string> out;
  // A stream that cannot be opened gives no entries at all, while one without rows still gives its
  // line of names, so the two results differ.
  if (!reader) return out;
  std::string names;
  // The names come first, so a result has 1 + rows entries and two streams with equal values under
  // different columns compare unequal.
  for (std::size_t i = 0; i < reader->schema()->num_fields(); ++i) names += reader->schema()->field(i).name() + ",";
  out.push_back(names);
  for (;;) {
    auto batch = reader->next();
    EXPECT_TRUE(batch) << (batch ? "" : batch.error().chain());
    // A null batch is the normal end of the stream. A read error ends the loop too, after the
    // expectation above has recorded it.
    if (!batch || *batch == nullptr) break;
    for (std::int64_t r = 0; r < (*batch)->num_rows(); ++r) {
      std::string row;
      // A slice of length one is printed as an array, so a string cell reads ["blue whale even"],
      // followed by the space added here.
      for (const auto& column : (*batch)->columns()) row += column.slice(r, 1).to_string() + " ";
      out.push_back(row);
    }
  }
  return out;
}

// Sets or unsets one environment variable for the length of a scope, then puts back the earlier
// value, or unsets the name if it had none. Only the name's pointer is kept, so the name must
// outlive the object; the callers pass literals.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // The old value is copied before setenv or unsetenv runs, since either may invalidate the
    // pointer getenv returned.
    if (const char* old = ::getenv(name)) old_ = old;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }
  // A copy would restore the variable a second time, possibly after a later scope had set it.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Everything one location answers through the entry points: scans (whole, filtered, projected,
// per segment), counts, segment counts, searches and the schema.
struct Answers {
  std::vector<std::vector<std::string>> streams;
  std::vector<std::int64_t> counts;
  std::string schema;

  // Compares member by member, so the order of streams, of rows within a stream and of counts all
  // matter.
  bool operator==(const Answers&) const = default;
};

// Documents numbered first to first + n - 1. For i = 12 the id is "d12", the size 120 and the body
// "blue whale even", as 12 divides by both 3 and 2; i = 13 gives "grey heron odd".
std::vector<ScanDoc> docs(int first, int n) {
  std::vector<ScanDoc> out;
  for (int i = first; i < first + n; ++i) {
    out.push_back({"d" + std::to_string(i), static_cast<std::uint64_t>(i * 10),
                   std::string(i % 3 == 0 ? "blue whale" : "grey heron") + (i % 2 == 0 ? " even" : " odd")});
  }
  return out;
}

// One temporary directory and one S3 peer serve the whole suite, while the index cache is cleared
// around each test. Objects stay on the server from test to test, so a test that overwrites one
// needs a key of its own.
class S3EntryPoints : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new plat::testing::TempDir();
    const fs::path folder = *dir_ / "index";
    // Two segments; the second has d9 and d11 deleted.
    testing::write_scan_index(folder, {{docs(0, 8), {}}, {docs(8, 6), {1, 3}}});
    // A fatal failure inside a helper only leaves the helper; the wrapper makes it end this setup
    // as well.
    ASSERT_NO_FATAL_FAILURE(testing::pack_folder(folder, bundle()));
    const fs::path other = *dir_ / "other-index";
    // Three documents in one segment, so both the document count and the segment count tell this
    // bundle from the main one, which has 12 and 2.
    testing::write_scan_index(other, {{docs(100, 3), {}}});
    ASSERT_NO_FATAL_FAILURE(testing::pack_folder(other, other_bundle()));
    fs::create_directories(*dir_ / "data");
    peer_ = new plat::testing::NodePeer();
    peer_->start(NODE_BIN, {std::string(PEERS_DIR) + "/s3/front.js", "--direct", "--dir", (*dir_ / "data").string(),
                            "--keys", std::string(kKeyId) + ":" + kSecret, "--buckets", kBucket});
    // endpoint() is built from this port, so it has to be known before the first put().
    ASSERT_GT(peer_->port(), 0) << "s3rver did not start";
    ASSERT_NO_FATAL_FAILURE(put("team/scan.bundle", bundle()));
  }
  static void TearDownTestSuite() {
    // The peer goes first because its data directory lies inside the temporary directory deleted
    // next.
    delete peer_;
    peer_ = nullptr;
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    // Setup that stopped before creating the peer leaves this null, and the test then fails here
    // instead of dereferencing it in endpoint().
    ASSERT_NE(peer_, nullptr);
    quarrix_index_cache_clear();
  }
  void TearDown() override { quarrix_index_cache_clear(); }

  static fs::path bundle() { return *dir_ / "scan.bundle"; }
  static fs::path other_bundle() { return *dir_ / "other.bundle"; }
  // Uploads through a separate process, replacing what the key held. It reports by a fatal
  // assertion, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop as well.
  static void put(const std::string& key, const fs::path& file) {
    const auto done = plat::testing::run_process(NODE_BIN, {std::string(PEERS_DIR) + "/s3/put_object.js", endpoint(),
                                                            kRegion, kKeyId, kSecret, kBucket, key, file.string()});
    ASSERT_EQ(done.status, 0) << done.err;
  }
  static std::string endpoint() { return "http://127.0.0.1:" + std::to_string(peer_->port()); }

  // With `options` null the _no_options forms are called.
  static Answers answers(const std::string& location, const QuarrixS3Options* options) {
    const char* path = location.c_str();
    Answers out;
    // A failed call still adds an entry, so later streams keep their positions and the test can
    // address them by index.
    const auto scan = [&](const char* request, const char* projection) {
      ArrowArrayStream stream{};
      const int32_t rc = options ? quarrix_scan_stream(path, request, projection, &stream, options)
                                 : quarrix_scan_stream_no_options(path, request, projection, &stream);
      EXPECT_EQ(rc, 0) << location << " " << request << ": " << last_error();
      out.streams.push_back(rc == 0 ? rows_of(&stream) : std::vector<std::string>{"failed"});
    };
    scan(R"({"filters":[]})", nullptr);
    scan(R"({"filters":[{"field":"size","type":"greater_than","value":35}],"limit":4})", R"(["id","size"])");
    scan(R"({"filters":[{"field":"id","type":"equal","value":"d12"}]})", R"(["body"])");
    scan(R"({"filters":[],"count_only":true})", R"(["id"])");
    // Segment 0 holds d0 to d7; segment 1 holds d8 to d13 without d9 and d11, so the two give 8 +
    // 4 = 12 rows.
    for (uint32_t ord : {0u, 1u}) {
      ArrowArrayStream stream{};
      const int32_t rc =
          options ? quarrix_segment_scan_stream(path, ord, R"({"filters":[]})", R"(["id"])", &stream, options)
                  : quarrix_segment_scan_stream_no_options(path, ord, R"({"filters":[]})", R"(["id"])", &stream);
      EXPECT_EQ(rc, 0) << location << " segment " << ord << ": " << last_error();
      out.streams.push_back(rc == 0 ? rows_of(&stream) : std::vector<std::string>{"failed"});
    }
    // The score column is compared as text too, so both locations must rank and score alike.
    for (const char* query : {"whale", "heron AND odd", "body:even"}) {
      ArrowArrayStream stream{};
      const int32_t rc = options ? quarrix_search_stream(path, query, R"(["id","_score"])", 5, &stream, options)
                                 : quarrix_search_stream_no_options(path, query, R"(["id","_score"])", 5, &stream);
      EXPECT_EQ(rc, 0) << location << " " << query << ": " << last_error();
      out.streams.push_back(rc == 0 ? rows_of(&stream) : std::vector<std::string>{"failed"});
    }
    {
      ArrowArrayStream stream{};
      const int32_t rc = options ? quarrix_segment_search_stream(path, 1, "even", R"(["id"])", -1, &stream, options)
                                 : quarrix_segment_search_stream_no_options(path, 1, "even", R"(["id"])", -1, &stream);
      EXPECT_EQ(rc, 0) << location << " segment search: " << last_error();
      out.streams.push_back(rc == 0 ? rows_of(&stream) : std::vector<std::string>{"failed"});
    }
    for (const char* request : {R"({"filters":[]})", R"({"filters":[{"field":"size","type":"less_than","value":95}]})",
                                R"({"filters":[{"field":"id","type":"equal","value":"d9"}]})"}) {
      // No expectation here: a failed count is -1, which shows up when the counts are compared.
      out.counts.push_back(options ? quarrix_count_matches_with_options(path, request, options)
                                   : quarrix_count_matches(path, request));
    }
    out.counts.push_back(options ? quarrix_segment_count(path, options) : quarrix_segment_count_no_options(path));
    ArrowSchema schema{};
    const int32_t rc = options ? quarrix_get_schema(path, &schema, options) : quarrix_get_schema_no_options(path, &schema);
    EXPECT_EQ(rc, 0) << location << " schema: " << last_error();
    // The schema is filled in only on success, and its receiver must release it, after the
    // children have been read.
    if (rc == 0) {
      for (int64_t i = 0; i < schema.n_children; ++i) {
        out.schema += std::string(schema.children[i]->name) + ":" + schema.children[i]->format + ",";
      }
      schema.release(&schema);
    }
    return out;
  }

  static plat::testing::TempDir* dir_;
  static plat::testing::NodePeer* peer_;
};

plat::testing::TempDir* S3EntryPoints::dir_ = nullptr;
plat::testing::NodePeer* S3EntryPoints::peer_ = nullptr;

TEST_F(S3EntryPoints, AnswersEqualTheLocalBundleWithOptionsAndFromTheEnvironment) {
  // The local answers are checked against literals first; otherwise two locations failing in the
  // same way would compare equal.
  const Answers local = answers(bundle().string(), nullptr);
  // The local answers themselves: 12 alive documents, the deleted ones nowhere.
  ASSERT_EQ(local.streams.size(), 10u);
  EXPECT_EQ(local.streams[0].size(), 1u + 12u);
  EXPECT_EQ(local.streams[2], (std::vector<std::string>{"body,", "[\"blue whale even\"] "}));
  EXPECT_EQ(local.streams[3].size(), 1u + 12u);
  // All alive documents: 8 + 4 = 12. Size below 95: d0 to d8 make 9, as d9 with size 90 is
  // deleted. The id d9: 0. The last number is the segment count.
  EXPECT_EQ(local.counts, (std::vector<std::int64_t>{12, 9, 0, 2}));
  // In Arrow's format codes "u" is a UTF-8 string and "L" an unsigned 64-bit integer.
  EXPECT_EQ(local.schema, "id:u,size:L,body:u,");

  {
    SCOPED_TRACE("storage options from the caller");
    ScopedEnv cache("QUARRIX_CACHE_DIR", (*dir_ / "cache-options").string());
    // The options hold plain pointers, so the endpoint needs a named string that outlives them; a
    // temporary's c_str() would dangle.
    const std::string endpoint_text = endpoint();
    const QuarrixS3Options options = {kKeyId, kSecret, nullptr, kRegion, endpoint_text.c_str(), "path", 0};
    EXPECT_EQ(answers(kUrl, &options), local);
    EXPECT_EQ(quarrix_last_error(), nullptr);
  }
  // Together with the separate cache directory below, this keeps the second round from being
  // answered with what the first one loaded.
  quarrix_index_cache_clear();
  {
    SCOPED_TRACE("credentials from the environment");
    ScopedEnv cache("QUARRIX_CACHE_DIR", (*dir_ / "cache-env").string());
    ScopedEnv id("AWS_ACCESS_KEY_ID", kKeyId);
    ScopedEnv secret("AWS_SECRET_ACCESS_KEY", kSecret);
    ScopedEnv region("AWS_REGION", kRegion);
    ScopedEnv url("AWS_ENDPOINT_URL", endpoint());
    // Unset so that a profile in the surrounding environment cannot take part in choosing the
    // credentials.
    ScopedEnv profile("AWS_PROFILE", std::nullopt);
    EXPECT_EQ(answers(kUrl, nullptr), local);
  }
}

TEST_F(S3EntryPoints, AMissingObjectFailsWithoutOutputOrSecretInTheText) {
  const std::string endpoint_text = endpoint();
  const QuarrixS3Options options = {kKeyId, kSecret, nullptr, kRegion, endpoint_text.c_str(), "path", 0};
  ArrowArrayStream stream{};
  EXPECT_EQ(quarrix_scan_stream("s3://bkt/team/none.bundle", R"({"filters":[]})", nullptr, &stream, &options), -1);
  EXPECT_NE(quarrix_last_error(), nullptr);
  // The stream started zeroed, so a null release shows that the failed call left nothing for the
  // caller to release.
  EXPECT_EQ(stream.release, nullptr);
  EXPECT_EQ(quarrix_count_matches_with_options("s3://bkt/team/none.bundle", R"({"filters":[]})", &options), -1);
  const std::string error = last_error();
  EXPECT_EQ(error.find(kSecret), std::string::npos) << error;
}

// After a drop the next open of an object replaced in place reads the new object.
TEST_F(S3EntryPoints, DropThenOpenSeesAReplacedObject) {
  ScopedEnv cache("QUARRIX_CACHE_DIR", (*dir_ / "cache-replaced").string());
  const std::string endpoint_text = endpoint();
  const QuarrixS3Options options = {kKeyId, kSecret, nullptr, kRegion, endpoint_text.c_str(), "path", 0};
  // A key of its own, because the other tests expect 12 documents at kUrl whatever order they run
  // in.
  const char* url = "s3://bkt/team/replaced.bundle";
  ASSERT_NO_FATAL_FAILURE(put("team/replaced.bundle", bundle()));
  EXPECT_EQ(quarrix_count_matches_with_options(url, R"({"filters":[]})", &options), 12) << last_error();
  ASSERT_NO_FATAL_FAILURE(put("team/replaced.bundle", other_bundle()));
  // The count above left the first bundle's index cached under this URL, so the drop has to come
  // between the upload and the next open.
  quarrix_index_cache_drop(url);
  EXPECT_EQ(quarrix_count_matches_with_options(url, R"({"filters":[]})", &options), 3) << last_error();
  EXPECT_EQ(quarrix_segment_count(url, &options), 1) << last_error();
}

// Drops of the location (its cached index and its cache directory) while other threads open and count
// it: every open either keeps the files it has or fetches afresh, none fails.
TEST_F(S3EntryPoints, OpensRacingDropsNeverFail) {
  // Set before the threads start and restored after they are joined, since changing the
  // environment while another thread reads it is a data race.
  ScopedEnv cache("QUARRIX_CACHE_DIR", (*dir_ / "cache-race").string());
  const std::string endpoint_text = endpoint();
  const QuarrixS3Options options = {kKeyId, kSecret, nullptr, kRegion, endpoint_text.c_str(), "path", 0};
  std::atomic<bool> done{false};
  std::thread dropper([&] {
    while (!done) {
      quarrix_index_cache_drop(kUrl);
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
  });
  std::vector<std::thread> openers;
  std::mutex failures_lock;
  std::vector<std::string> failures;
  for (int t = 0; t < 4; ++t) {
    openers.emplace_back([&] {
      for (int i = 0; i < 40; ++i) {
        // Four threads make 40 counts each, 160 in all, and each must see the 12 alive documents;
        // a failed open would give -1.
        const std::int64_t n = quarrix_count_matches_with_options(kUrl, R"({"filters":[]})", &options);
        if (n != 12) {
          std::lock_guard guard(failures_lock);
          failures.push_back(std::to_string(n) + ": " + last_error());
        }
      }
    });
  }
  for (auto& t : openers) t.join();
  // Set only after the openers have finished, so drops go on during all their work, and before the
  // join, which would otherwise never return.
  done = true;
  dropper.join();
  // The streamed message is evaluated only when the expectation fails, so front() is not called on
  // an empty vector.
  EXPECT_TRUE(failures.empty()) << failures.size() << " failed, first: " << failures.front();
}

}  // namespace
}  // namespace quarrix::client
