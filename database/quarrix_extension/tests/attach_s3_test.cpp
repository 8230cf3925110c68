// ATTACH of an index bundle held by s3rver: credentials from CREATE SECRET, no READ_WRITE needed, and
// the rows the same as those of a plain table.
#include "database/quarrix_extension/client_call.hpp"
#include "database/quarrix_extension/tests/fixture_index.hpp"
#include "database/quarrix_extension/tests/scan_test_support.hpp"
#include "platform/testing/node_peer.hpp"
#include "platform/testing/run_process.hpp"
#include "platform/testing/temp_dir.hpp"
#include "quarrix-extension/quarrix-client/include/quarrix_client.h"

#include "duckdb.hpp"

#include <gtest/gtest.h>

#include <string>

namespace duckdb {
namespace {

using quarrix_test::Quote;
using quarrix_test::SortedRows;

// Runs ATTACH against a bundle on a local S3 server and compares what SQL reads from it with the
// plain table it was built from. SetUp starts the server, makes a 300-row table and registers a
// secret; PutIndex turns that table into a bundle and uploads it, so it has to run before a test
// attaches the URL. These three constants go into the server's arguments, the secrets, the upload
// and the environment variables, so all of those must agree.
constexpr const char *kKeyId = "attachkey";
constexpr const char *kSecret = "attachsecret";
constexpr const char *kBucket = "bkt";

class AttachS3Test : public ::testing::Test {
protected:
	void SetUp() override {
		// The folder is made first because the server is started with it as its storage directory.
		std::filesystem::create_directories(temp / "data");
		peer.start(NODE_BIN, {std::string(PEERS_DIR) + "/s3/front.js", "--direct", "--dir", (temp / "data").string(),
		                      "--keys", std::string(kKeyId) + ":" + kSecret, "--buckets", kBucket});
		// A fatal failure here also keeps the test body from running, so port 0 does not end up in
		// the secret's endpoint.
		ASSERT_GT(peer.port(), 0) << "s3rver did not start";
		quarrix_test::CreateFixtureTable(con, "plain", 300, 5);
		// The port is known only once the server runs, so the secret comes after the start. The
		// endpoint is a bare loopback address speaking plain HTTP, hence path-style URLs and no
		// SSL.
		quarrix_test::RunSql(con, "CREATE SECRET peer (TYPE s3, KEY_ID '" + std::string(kKeyId) + "', SECRET '" +
		                              kSecret + "', REGION 'us-east-1', ENDPOINT '127.0.0.1:" +
		                              std::to_string(peer.port()) + "', URL_STYLE 'path', USE_SSL false)");
	}

	// Puts the fixture rows as a one-segment bundle at `key`: packed by the client, stored by an
	// independent S3 client.
	void PutIndex(const std::string &key) {
		const auto local = (temp / "local").string();
		const auto bundle = (temp / "docs.bundle").string();
		quarrix_test::WriteFixtureIndex(con, "SELECT * FROM plain", local, {quarrix_test::FixtureTextFields(), 0});
		char *segments = nullptr;
		ASSERT_GE(quarrix_list_segments(local.c_str(), &segments), 0) << TakeClientError();
		// Copied into a std::string before the client's buffer is freed; the search below works on
		// the copy.
		std::string ids = segments;
		quarrix_free_string(segments);
		const std::string field = "\"segment_id\":\"";
		const auto at = ids.find(field);
		ASSERT_NE(at, std::string::npos) << ids;
		// Packing takes a single segment id, so a second match would mean that the bundle holds
		// only part of the rows.
		ASSERT_EQ(ids.find(field, at + 1), std::string::npos) << "one segment expected: " << ids;
		const auto start = at + field.size();
		// Cuts out the text up to the closing quote. With [{"segment_id":"ab12"}] the field is
		// found at 2 and is 14 characters long, so start is 16, the closing quote is at 20 and the
		// id is the 4 characters ab12.
		const auto id = ids.substr(start, ids.find('"', start) - start);
		ASSERT_EQ(quarrix_pack_segment(local.c_str(), id.c_str(), bundle.c_str()), 0) << TakeClientError();
		const auto done = plat::testing::run_process(
		    NODE_BIN, {std::string(PEERS_DIR) + "/s3/put_object.js", "http://127.0.0.1:" + std::to_string(peer.port()),
		               "us-east-1", kKeyId, kSecret, kBucket, key, bundle});
		ASSERT_EQ(done.status, 0) << done.err;
	}

	// Declaration order matters: cache is initialised from temp and con from db. Destruction runs
	// in reverse, so the connection and database go before the server, and the temporary folder
	// goes last.
	plat::testing::TempDir temp;
	plat::testing::ScopedEnv cache {"QUARRIX_CACHE_DIR", (temp / "cache").string()};
	plat::testing::NodePeer peer;
	DuckDB db {nullptr};
	Connection con {db};
};

TEST_F(AttachS3Test, BundleInObjectStoreAttachesWithoutReadWriteAndMatchesBruteForce) {
	// An ASSERT inside PutIndex returns only from PutIndex; this wrapper ends the test as well.
	ASSERT_NO_FATAL_FAILURE(PutIndex("team/docs.bundle"));
	const std::string url = std::string("s3://") + kBucket + "/team/docs.bundle";
	quarrix_test::RunSql(con, "ATTACH " + Quote(url) + " AS far (TYPE quarrix)");
	EXPECT_EQ(SortedRows(con, "SELECT readonly FROM duckdb_databases() WHERE database_name = 'far'"),
	          std::vector<std::string> {"false"});
	EXPECT_EQ(SortedRows(con, "SELECT table_name FROM duckdb_tables() WHERE database_name = 'far'"),
	          (std::vector<std::string> {"far", "main"}));
	// The index holds the doc struct as JSON, so its two members are extracted, and n is cast to
	// BIGINT, to render like doc.user and doc.n of the plain table.
	const std::string index_cols = "id, num, cnt, small, ratio, flag, ts::TIMESTAMP, tag, body, "
	                               "json_extract_string(doc, '$.user'), json_extract(doc, '$.n')::BIGINT";
	const std::string plain_cols = "id, num, cnt, small, ratio, flag, ts::TIMESTAMP, tag, body, doc.user, doc.n";
	EXPECT_EQ(SortedRows(con, "SELECT " + index_cols + " FROM far.main.far"),
	          SortedRows(con, "SELECT " + plain_cols + " FROM plain"));
	// Uses the second table name, main, so both names are shown to reach the same rows, here with
	// a filter.
	EXPECT_EQ(SortedRows(con, "SELECT id FROM far.main.main WHERE num > 10 AND flag"),
	          SortedRows(con, "SELECT id FROM plain WHERE num > 10 AND flag"));
	EXPECT_EQ(SortedRows(con, "SELECT count(*) FROM quarrix_search('far', '')"), std::vector<std::string> {"300"});
	quarrix_test::RunSql(con, "DETACH far");
	// QueryError gives an empty string on success, so this demands a failure: after DETACH the
	// name must no longer lead to the index.
	EXPECT_NE(quarrix_test::QueryError(con, "SELECT count(*) FROM quarrix_search('far', '')"), "");
}

// A tenant's attached index in object storage is read with a secret of the tenant's own at every use: once
// the tenant drops its secret, the index is refused, never read with the host's default credentials. A
// connection without a tenant falls back to those credentials, as the client does.
TEST_F(AttachS3Test, ATenantsAttachedIndexNeedsItsOwnSecretAtEveryUse) {
	ASSERT_NO_FATAL_FAILURE(PutIndex("team/docs.bundle"));
	const std::string url = std::string("s3://") + kBucket + "/team/docs.bundle";
	// Removes the secret made by SetUp, so that dropping "own" later leaves no secret from this
	// test to fall back on.
	quarrix_test::RunSql(con, "DROP SECRET peer");
	// the host's default credentials reach the same store
	plat::testing::ScopedEnv key_id {"AWS_ACCESS_KEY_ID", kKeyId};
	plat::testing::ScopedEnv secret {"AWS_SECRET_ACCESS_KEY", kSecret};
	plat::testing::ScopedEnv region {"AWS_REGION", "us-east-1"};
	plat::testing::ScopedEnv endpoint {"AWS_ENDPOINT_URL", "http://127.0.0.1:" + std::to_string(peer.port())};
	for (bool as_tenant : {true, false}) {
		SCOPED_TRACE(as_tenant ? "tenant" : "no tenant");
		// Each round has its own connection, so the tenant settings of the first do not carry over
		// to the second.
		Connection user(db);
		if (as_tenant) {
			quarrix_test::RunSql(user, "SET vesperline.base_path = " + Quote(temp.path().string()));
			quarrix_test::RunSql(user, "SET vesperline.tenant_id = 'eve'");
		}
		quarrix_test::RunSql(user, "CREATE SECRET own (TYPE s3, KEY_ID '" + std::string(kKeyId) + "', SECRET '" +
		                               kSecret + "', REGION 'us-east-1', ENDPOINT '127.0.0.1:" +
		                               std::to_string(peer.port()) + "', URL_STYLE 'path', USE_SSL false)");
		quarrix_test::RunSql(user, "ATTACH " + Quote(url) + " AS far (TYPE quarrix)");
		// Shows that the secret works while it exists, so the refusal expected below can be put
		// down to dropping it.
		EXPECT_EQ(SortedRows(user, "SELECT count(*) FROM far.far"), std::vector<std::string> {"300"});
		quarrix_test::RunSql(user, "DROP SECRET own");
		// Covers both ways to the index, the attached table and the search function given the
		// attached name, since each must check the credentials when used.
		for (auto sql : {"SELECT count(*) FROM far.far", "SELECT count(*) FROM quarrix_search('far', '')"}) {
			auto error = quarrix_test::QueryError(user, sql);
			if (as_tenant) {
				EXPECT_NE(error.find("need an S3 secret of their own"), std::string::npos) << sql << ": " << error;
			} else {
				EXPECT_EQ(error, "") << sql;
			}
		}
		// Frees the name for the next round, which attaches as "far" in the same database.
		quarrix_test::RunSql(user, "DETACH far");
	}
}

} // namespace
} // namespace duckdb
