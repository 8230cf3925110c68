// read_quarrix and quarrix_search over an index bundle in s3rver, reached through CREATE SECRET: every
// answer equals that of the same index read from its local folder. The bundle is packed by the
// independent packer and put into s3rver by an independent S3 client (@aws-sdk/client-s3).

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "duckdb.hpp"
#include "database/quarrix_extension/tests/fixture_index.hpp"
#include "platform/testing/node_peer.hpp"
#include "platform/testing/run_process.hpp"
#include "platform/testing/temp_dir.hpp"
#include "quarrix-extension/quarrix-client/include/quarrix_client.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr const char* kKeyId = "AKIDSQLTEST";
constexpr const char* kSecret = "sql/Test+Secret";
constexpr const char* kBucket = "sqlbkt";
constexpr const char* kUrl = "s3://sqlbkt/team/docs.bundle";

std::string sql_text(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
  return out + "'";
}

class S3Sql : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new plat::testing::TempDir();
    // a cache of this test's own: other test processes drop cache folders of the same object names
    setenv("QUARRIX_CACHE_DIR", (*dir_ / "cache").c_str(), 1);
    {
      // 200 rows of every column kind, NULLs included, in 4 segments.
      duckdb::DuckDB db(nullptr);
      duckdb::Connection con(db);
      quarrix_test::CreateFixtureTable(con, "docs", 200, 7);
      quarrix_test::FixtureIndexOptions options;
      options.text_fields = quarrix_test::FixtureTextFields();
      options.rows_per_segment = 60;
      ASSERT_EQ(quarrix_test::WriteFixtureIndex(con, "SELECT * FROM docs", local().string(), options), 200u);
    }
    const auto packed = plat::testing::run_process(
        "/usr/bin/python3", {QX_BUNDLE_PACKER, "pack", local().string(), (*dir_ / "docs.bundle").string()});
    ASSERT_EQ(packed.status, 0) << packed.err;
    fs::create_directories(*dir_ / "data");
    {
      // s3rver alone takes the object from the independent client (it does not check Signature Version 4
      // itself) ...
      plat::testing::NodePeer direct;
      direct.start(NODE_BIN, {std::string(PEERS_DIR) + "/s3/front.js", "--direct", "--dir", (*dir_ / "data").string(),
                              "--keys", std::string(kKeyId) + ":" + kSecret, "--buckets", kBucket});
      ASSERT_GT(direct.port(), 0) << "s3rver did not start";
      const auto put = plat::testing::run_process(
          NODE_BIN, {std::string(PEERS_DIR) + "/s3/put_object.js", "http://127.0.0.1:" + std::to_string(direct.port()),
                     "us-east-1", kKeyId, kSecret, kBucket, "team/docs.bundle", (*dir_ / "docs.bundle").string()});
      ASSERT_EQ(put.status, 0) << put.err;
    }
    // ... and the database reaches it through the front, which checks every signature.
    peer_ = new plat::testing::NodePeer();
    peer_->start(NODE_BIN, {std::string(PEERS_DIR) + "/s3/front.js", "--dir", (*dir_ / "data").string(), "--keys",
                            std::string(kKeyId) + ":" + kSecret, "--buckets", kBucket});
    ASSERT_GT(peer_->port(), 0) << "the S3 front did not start";
    // Should anything fall back to the client's default chain, it reaches s3rver, never a remote host.
    ::setenv("AWS_ENDPOINT_URL", ("http://" + endpoint()).c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete peer_;
    peer_ = nullptr;
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(peer_, nullptr);
    quarrix_index_cache_clear();
    db_.emplace(nullptr);
    con_.emplace(*db_);
  }
  void TearDown() override {
    con_.reset();
    db_.reset();
    quarrix_index_cache_clear();
  }

  static fs::path local() { return *dir_ / "docs-index"; }
  static std::string endpoint() { return "127.0.0.1:" + std::to_string(peer_->port()); }

  void create_secret(const std::string& name, const std::string& key_id, const std::string& secret,
                     const std::string& scope) {
    exec("CREATE OR REPLACE SECRET " + name + " (TYPE s3, KEY_ID " + sql_text(key_id) + ", SECRET " +
         sql_text(secret) + ", REGION 'us-east-1', ENDPOINT " + sql_text(endpoint()) +
         ", URL_STYLE 'path', USE_SSL false, SCOPE " + sql_text(scope) + ")");
  }
  void exec(const std::string& sql) {
    auto result = con_->Query(sql);
    ASSERT_FALSE(result->HasError()) << sql << ": " << result->GetError();
  }
  // Column names, then every row as text, in the query's order.
  std::vector<std::string> rows(const std::string& sql) {
    auto result = con_->Query(sql);
    EXPECT_FALSE(result->HasError()) << sql << ": " << result->GetError();
    std::vector<std::string> out;
    if (result->HasError()) return out;
    std::string names;
    for (const auto& n : result->names) names += n + "|";
    out.push_back(names);
    for (duckdb::idx_t r = 0; r < result->RowCount(); ++r) {
      std::string row;
      for (duckdb::idx_t c = 0; c < result->ColumnCount(); ++c) row += result->GetValue(c, r).ToString() + "|";
      out.push_back(row);
    }
    return out;
  }
  std::string error_of(const std::string& sql) {
    auto result = con_->Query(sql);
    return result->HasError() ? result->GetError() : "<no error>";
  }

  static plat::testing::TempDir* dir_;
  static plat::testing::NodePeer* peer_;
  std::optional<duckdb::DuckDB> db_;
  std::optional<duckdb::Connection> con_;
};

plat::testing::TempDir* S3Sql::dir_ = nullptr;
plat::testing::NodePeer* S3Sql::peer_ = nullptr;

// Each statement, with %s standing for the index, gives the same rows over s3:// as over the local
// folder: whole scans (one stream per segment), projections, pushed-down filters, counts, limits and
// searches.
TEST_F(S3Sql, ScansAndSearchesMatchTheLocalIndex) {
  ASSERT_NO_FATAL_FAILURE(create_secret("docs_s3", kKeyId, kSecret, std::string("s3://") + kBucket));
  const std::vector<std::string> statements = {
      "SELECT * FROM read_quarrix(%s) ORDER BY id",
      "SELECT id, cnt FROM read_quarrix(%s) WHERE cnt > 500 ORDER BY id",
      "SELECT id, tag FROM read_quarrix(%s) WHERE tag = 'alpha' OR tag LIKE 'Gamma%%' ORDER BY id",
      "SELECT id, body FROM read_quarrix(%s) WHERE body LIKE '%%timeout%%' AND ratio < 0.5 ORDER BY id",
      "SELECT id FROM read_quarrix(%s) WHERE flag AND (num IS NULL OR small > 3) ORDER BY id",
      "SELECT id, doc FROM read_quarrix(%s) WHERE doc->>'$.user' = 'alice' ORDER BY id",
      "SELECT count(*) FROM read_quarrix(%s)",
      "SELECT count(*) FROM read_quarrix(%s) WHERE ts >= TIMESTAMP '2020-01-02'",
      "SELECT count(*) FROM read_quarrix(%s, 7)",
      "SELECT id, _score FROM quarrix_search(%s, 'timeout', 5) ORDER BY _score DESC, id",
      "SELECT id, _score FROM quarrix_search(%s, 'disk network') ORDER BY _score DESC, id",
      "SELECT id, _score FROM quarrix_search(%s, '') ORDER BY id",
  };
  for (const auto& statement : statements) {
    const auto with = [&](const std::string& location) {
      std::string sql;
      for (std::size_t i = 0; i < statement.size(); ++i) {
        if (statement[i] == '%' && i + 1 < statement.size() && statement[i + 1] == 's') {
          sql += sql_text(location);
          ++i;
        } else if (statement[i] == '%' && i + 1 < statement.size() && statement[i + 1] == '%') {
          sql += '%';
          ++i;
        } else {
          sql += statement[i];
        }
      }
      return sql;
    };
    const auto expected = rows(with(local().string()));
    ASSERT_GT(expected.size(), 1u) << statement;
    EXPECT_EQ(rows(with(kUrl)), expected) << statement;
  }
  // The counts themselves, so that two empty answers cannot agree by accident.
  EXPECT_EQ(rows("SELECT count(*) FROM read_quarrix('" + std::string(kUrl) + "')").at(1), "200|");
  EXPECT_EQ(rows("SELECT count(*) FROM read_quarrix('" + std::string(kUrl) + "', 7)").at(1), "7|");
}

// A wrong secret fails at the call site that first reaches the object, and an index opened before with
// good credentials is not served to the wrong ones.
TEST_F(S3Sql, WrongSecretFailsAtTheCallSite) {
  ASSERT_NO_FATAL_FAILURE(create_secret("docs_s3", kKeyId, kSecret, std::string("s3://") + kBucket));
  ASSERT_EQ(rows("SELECT count(*) FROM read_quarrix('" + std::string(kUrl) + "')").at(1), "200|");

  ASSERT_NO_FATAL_FAILURE(create_secret("docs_s3", kKeyId, "not-the-secret", std::string("s3://") + kBucket));
  const std::string scan_error = error_of("SELECT * FROM read_quarrix('" + std::string(kUrl) + "')");
  EXPECT_THAT(scan_error, StartsWith("IO Error: quarrix_get_schema failed: "));
  EXPECT_THAT(scan_error, HasSubstr("403"));
  EXPECT_THAT(scan_error, Not(HasSubstr("not-the-secret")));
  EXPECT_THAT(error_of("SELECT * FROM quarrix_search('" + std::string(kUrl) + "', 'timeout')"),
              StartsWith("IO Error: quarrix_get_search_schema failed: "));

  ASSERT_NO_FATAL_FAILURE(create_secret("docs_s3", "AKIDUNKNOWN", kSecret, std::string("s3://") + kBucket));
  EXPECT_THAT(error_of("SELECT count(*) FROM read_quarrix('" + std::string(kUrl) + "')"),
              StartsWith("IO Error: quarrix_get_schema failed: "));
}

}  // namespace
