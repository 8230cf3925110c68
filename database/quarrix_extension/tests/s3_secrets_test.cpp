// S3 settings from the engine's secrets, through real CREATE SECRET statements of the object-store
// secret types, on plain and tenant connections.
#include "database/quarrix_extension/quarrix_extension.hpp"
#include "database/quarrix_extension/s3_config.hpp"
#include "database/quarrix_extension/secret_types.hpp"

#include "duckdb.hpp"
#include "duckdb/catalog/catalog_transaction.hpp"
#include "duckdb/main/client_context.hpp"
#include "duckdb/main/extension/extension_loader.hpp"
#include "duckdb/main/secret/secret.hpp"
#include "duckdb/main/secret/secret_manager.hpp"

#include "platform/testing/temp_dir.hpp"

#include <gtest/gtest.h>

namespace duckdb {
namespace {

// Creates secrets in in-memory databases and checks which S3 settings S3ConfigFromSecrets derives
// from them for a location. Most tests go through Exec to create secrets and through the fixture's
// For to look one up inside a transaction, then read either the config's own strings or CView, the
// C options that point into it. CView gives null when there are no credentials to pass on. Other
// tests cover how secrets are listed, persisted across databases and kept apart between tenants.
void Exec(Connection &con, const std::string &sql) {
	auto result = con.Query(sql);
	ASSERT_FALSE(result->HasError()) << sql << ": " << result->GetError();
}

// Sets the tenant for this connection only; others on the same database keep theirs. The id is
// pasted into the SQL as it is, so it must not contain a quote.
void MakeTenant(Connection &con, const std::string &id) {
	Exec(con, "SET vesperline.tenant_id = '" + id + "'");
	Exec(con, "SELECT 1");
}

// Turns a C string into a std::string so that EXPECT_EQ compares contents and not addresses, and a
// null pointer gives a readable failure.
std::string Text(const char *p) {
	return p ? p : "<null>";
}

// Each test starts with a fresh in-memory database, so temporary secrets do not carry over from
// one test to the next.
class QuarrixS3Secrets : public ::testing::Test {
protected:
	DuckDB db {nullptr};
	Connection con {db};

	// as a statement's bind sees it: inside the connection's transaction
	QuarrixS3Config For(const std::string &location, Connection *on = nullptr) {
		// Tenant tests pass their own connection here, since the lookup depends on who asks;
		// without one the fixture's tenantless connection is used.
		auto &c = on ? *on : con;
		// DuckDB refuses to begin a transaction inside another, so callers must have committed
		// theirs before calling For.
		c.BeginTransaction();
		auto config = S3ConfigFromSecrets(*c.context, location);
		c.Commit();
		return config;
	}
};

TEST_F(QuarrixS3Secrets, KeysOfAnS3Secret) {
	// The two secrets have separate scopes, so each lookup below can match just one of them: one
	// with every option set, one with the keys alone.
	Exec(con, "CREATE SECRET fullkeys (TYPE s3, KEY_ID 'AKID', SECRET 'SK', SESSION_TOKEN 'TOK', REGION 'eu-west-1', "
	          "ENDPOINT '127.0.0.1:9000', URL_STYLE 'path', USE_SSL false, SCOPE 's3://full')");
	Exec(con, "CREATE SECRET lean (TYPE s3, KEY_ID 'LEAN', SECRET 'LS', SCOPE 's3://lean')");

	auto full = For("s3://full/idx");
	EXPECT_TRUE(full.has_credentials);
	// The view holds pointers into full, so full must stay alive and unchanged while the view is
	// read.
	auto view = full.CView();
	ASSERT_NE(view, nullptr);
	EXPECT_EQ(Text(view->key_id), "AKID");
	EXPECT_EQ(Text(view->secret), "SK");
	EXPECT_EQ(Text(view->session_token), "TOK");
	EXPECT_EQ(Text(view->region), "eu-west-1");
	EXPECT_EQ(Text(view->endpoint), "127.0.0.1:9000");
	EXPECT_EQ(Text(view->url_style), "path");
	// use_ssl has three states: 0 for false, 1 for true and -1 when the secret does not say.
	EXPECT_EQ(view->use_ssl, 0);

	auto lean = For("s3://lean/idx");
	view = lean.CView();
	ASSERT_NE(view, nullptr);
	EXPECT_EQ(Text(view->key_id), "LEAN");
	EXPECT_EQ(Text(view->secret), "LS");
	// Options that were not given become null pointers, not empty strings, which lets the receiver
	// tell "unset" from a value.
	EXPECT_EQ(view->session_token, nullptr);
	EXPECT_EQ(view->region, nullptr);
	EXPECT_EQ(view->endpoint, nullptr);
	EXPECT_EQ(view->url_style, nullptr);
	EXPECT_EQ(view->use_ssl, -1);

	// a copy's view points into the copy
	QuarrixS3Config copy = full;
	// Changing the original exposes a copy that still shares pointers with it: its view would then
	// read "changed".
	full.key_id = "changed";
	EXPECT_EQ(Text(copy.CView()->key_id), "AKID");
}

TEST_F(QuarrixS3Secrets, NoOptionsWithoutAnS3LocationOrCredentials) {
	// This secret has no scope and has credentials, so the empty results in the loop come from the
	// form of the location and not from the lack of a secret.
	Exec(con, "CREATE SECRET everywhere (TYPE s3, KEY_ID 'A', SECRET 'B')");
	Exec(con, "CREATE SECRET half (TYPE s3, REGION 'r', ENDPOINT 'e', USE_SSL true, SCOPE 's3://half')");
	for (auto location : {"/data/idx", "idx", "./idx*", "/data/*/idx", "S3://bucket/x", "s3:/bucket/x", ""}) {
		auto config = For(location);
		EXPECT_FALSE(config.has_credentials) << location;
		EXPECT_EQ(config.CView(), nullptr) << location;
		EXPECT_EQ(config.key_id, "") << location;
	}
	// region, endpoint and TLS alone give no options
	auto half = For("s3://half/x");
	EXPECT_EQ(half.region, "r");
	EXPECT_EQ(half.use_ssl, 1);
	EXPECT_FALSE(half.has_credentials);
	EXPECT_EQ(half.CView(), nullptr);
	// an unscoped secret serves every s3:// location
	EXPECT_EQ(Text(For("s3://any/x").CView()->key_id), "A");
}

TEST_F(QuarrixS3Secrets, LongestScopeThenR2ThenGcs) {
	// The secrets share one scope and are added from lowest to highest precedence, so each new one
	// must change the answer: GCS, then R2, then S3. Picking the first one created would fail at
	// the second step.
	Exec(con, "CREATE SECRET g (TYPE gcs, KEY_ID 'GCS', SECRET 'G', SCOPE 's3://b')");
	EXPECT_EQ(For("s3://b/x").key_id, "GCS");
	Exec(con, "CREATE SECRET r (TYPE r2, KEY_ID 'R2', SECRET 'R', SCOPE 's3://b')");
	EXPECT_EQ(For("s3://b/x").key_id, "R2");
	Exec(con, "CREATE SECRET s (TYPE s3, KEY_ID 'S3', SECRET 'S', SCOPE 's3://b')");
	EXPECT_EQ(For("s3://b/x").key_id, "S3");
	Exec(con, "CREATE SECRET deeper (TYPE s3, KEY_ID 'DEEP', SECRET 'D', SCOPE 's3://b/deep')");
	EXPECT_EQ(For("s3://b/deep/x").key_id, "DEEP");
	EXPECT_EQ(For("s3://b/x").key_id, "S3");
	// secrets are looked up again every time
	Exec(con, "DROP SECRET s");
	EXPECT_EQ(For("s3://b/x").key_id, "R2");
}

TEST_F(QuarrixS3Secrets, KeyNamesAnyCaseAndNullValues) {
	// Options set to NULL must read like options left out: an empty region in the config, a null
	// pointer in the view and -1 for use_ssl.
	Exec(con, "CREATE SECRET upper (TYPE S3, KEY_ID 'U', Secret 'V', REGION NULL, USE_SSL NULL, SCOPE 's3://upper')");
	auto upper = For("s3://upper/x");
	EXPECT_TRUE(upper.has_credentials);
	EXPECT_EQ(upper.key_id, "U");
	EXPECT_EQ(upper.region, "");
	EXPECT_EQ(upper.use_ssl, -1);
	EXPECT_EQ(upper.CView()->region, nullptr);

	// a secret whose own map spells the keys in capitals
	auto secret = make_uniq<KeyValueSecret>(vector<string> {"s3://caps"}, "s3", "config", "caps");
	// The secret is built by hand and registered directly, because CREATE SECRET would not keep
	// this spelling of the keys.
	secret->secret_map["KEY_ID"] = Value("CK");
	secret->secret_map["Secret"] = Value("CS");
	secret->secret_map["USE_SSL"] = Value::BOOLEAN(true);
	// A typed NULL: the key is present in the map but has no value, so the view must show a null
	// pointer.
	secret->secret_map["SESSION_TOKEN"] = Value(LogicalType::VARCHAR);
	con.BeginTransaction();
	auto transaction = CatalogTransaction::GetSystemCatalogTransaction(*con.context);
	SecretManager::Get(*con.context)
	    .RegisterSecret(transaction, std::move(secret), OnCreateConflict::ERROR_ON_CONFLICT,
	                    SecretPersistType::TEMPORARY);
	// Committed before For is called, which begins a transaction of its own on the same
	// connection.
	con.Commit();
	auto caps = For("s3://caps/x");
	EXPECT_TRUE(caps.has_credentials);
	EXPECT_EQ(caps.key_id, "CK");
	EXPECT_EQ(caps.secret, "CS");
	EXPECT_EQ(caps.use_ssl, 1);
	EXPECT_EQ(caps.CView()->session_token, nullptr);
}

TEST_F(QuarrixS3Secrets, SecretOfAnotherFormGivesNoOptions) {
	con.BeginTransaction();
	auto transaction = CatalogTransaction::GetSystemCatalogTransaction(*con.context);
	// A BaseSecret has the matching type and scope but no map of keys and values. The lookup finds
	// it, has nothing to read from it, and must end with an empty config.
	SecretManager::Get(*con.context)
	    .RegisterSecret(transaction, make_uniq<BaseSecret>(vector<string> {"s3://odd"}, "s3", "config", "odd"),
	                    OnCreateConflict::ERROR_ON_CONFLICT, SecretPersistType::TEMPORARY);
	con.Commit();
	auto odd = For("s3://odd/x");
	EXPECT_FALSE(odd.has_credentials);
	EXPECT_EQ(odd.CView(), nullptr);
}

TEST_F(QuarrixS3Secrets, SecretsAreListedRedacted) {
	Exec(con, "CREATE SECRET shown (TYPE s3, KEY_ID 'VISIBLE', SECRET 'HIDDEN1', SESSION_TOKEN 'HIDDEN2', "
	          "SCOPE 's3://shown')");
	Exec(con, "CREATE SECRET r2s (TYPE r2, KEY_ID 'K', SECRET 'HIDDEN3')");
	Exec(con, "CREATE SECRET gcss (TYPE gcs, KEY_ID 'K', SECRET 'HIDDEN4')");
	// GetValue takes the column first and then the row. Ordered by name the rows are gcss, r2s and
	// shown, so row 2 is the S3 secret and column 4 its printed text.
	auto result = con.Query("SELECT name, type, provider, scope, secret_string FROM duckdb_secrets() ORDER BY name");
	ASSERT_FALSE(result->HasError()) << result->GetError();
	ASSERT_EQ(result->RowCount(), 3u);
	EXPECT_EQ(result->GetValue(1, 0).ToString(), "gcs");
	EXPECT_EQ(result->GetValue(1, 1).ToString(), "r2");
	EXPECT_EQ(result->GetValue(1, 2).ToString(), "s3");
	EXPECT_EQ(result->GetValue(2, 2).ToString(), "config");
	EXPECT_EQ(result->GetValue(3, 2).ToString(), "['s3://shown']");
	// The hidden values share the prefix HIDDEN, so one search per row covers the secret and the
	// session token alike.
	for (idx_t row = 0; row < 3; row++) {
		auto text = result->GetValue(4, row).ToString();
		EXPECT_EQ(text.find("HIDDEN"), std::string::npos) << text;
		EXPECT_NE(text.find("secret=redacted"), std::string::npos) << text;
	}
	EXPECT_NE(result->GetValue(4, 2).ToString().find("key_id=VISIBLE"), std::string::npos);
	EXPECT_NE(result->GetValue(4, 2).ToString().find("session_token=redacted"), std::string::npos);

	// An option the type does not declare is rejected when the secret is created; the message
	// shows its name in lower case.
	auto unknown = con.Query("CREATE SECRET bad (TYPE s3, PASSWORD 'x')");
	ASSERT_TRUE(unknown->HasError());
	EXPECT_NE(unknown->GetError().find("Unknown parameter 'password'"), std::string::npos) << unknown->GetError();
}

TEST_F(QuarrixS3Secrets, PersistentSecretsReadBack) {
	plat::testing::TempDir dir;
	const std::string secrets = (dir.path() / "secrets").string();
	{
		// This database closes at the end of the block, so the second one can know the secret only
		// from the files in the directory.
		DuckDB first(nullptr);
		Connection c(first);
		Exec(c, "SET secret_directory = '" + secrets + "'");
		Exec(c, "CREATE PERSISTENT SECRET kept (TYPE r2, KEY_ID 'KEPT', SECRET 'K', USE_SSL true, SCOPE 's3://kept')");
	}
	DuckDB second(nullptr);
	Connection c(second);
	// Set before the first secret lookup, because DuckDB does not accept a change of this setting
	// once its secret manager is in use.
	Exec(c, "SET secret_directory = '" + secrets + "'");
	// outside a statement: a transaction of its own
	auto kept = S3ConfigFromSecrets(*c.context, "s3://kept/idx");
	EXPECT_EQ(kept.key_id, "KEPT");
	EXPECT_EQ(kept.use_ssl, 1);
	EXPECT_TRUE(kept.has_credentials);
}

TEST_F(QuarrixS3Secrets, TypesAnotherExtensionRegisteredAreLeftAlone) {
	// a second registration (as when the types already exist) changes nothing and does not throw
	ExtensionLoader loader(*db.instance, "quarrix");
	EXPECT_NO_THROW(RegisterObjectStoreSecretTypes(loader));
	// Creating and finding a secret afterwards shows that the first registration still works.
	Exec(con, "CREATE SECRET again (TYPE s3, KEY_ID 'A', SECRET 'B')");
	EXPECT_TRUE(For("s3://x/y").has_credentials);
}

TEST_F(QuarrixS3Secrets, TenantsNeverGetAnotherTenantsSecret) {
	Connection acme(db), bob(db);
	MakeTenant(acme, "acme");
	MakeTenant(bob, "bob");
	Exec(acme, "CREATE SECRET mine (TYPE s3, KEY_ID 'ACME', SECRET 'A', SCOPE 's3://shared-bucket')");
	EXPECT_EQ(For("s3://shared-bucket/acme/idx", &acme).key_id, "ACME");
	// The location is the one acme used and it lies within the secret's scope, so only the asking
	// tenant differs. The empty key_id shows that not even part of the secret comes through.
	auto for_bob = For("s3://shared-bucket/acme/idx", &bob);
	EXPECT_FALSE(for_bob.has_credentials);
	EXPECT_EQ(for_bob.key_id, "");
	// nor does a connection without a tenant
	EXPECT_FALSE(For("s3://shared-bucket/acme/idx").has_credentials);
	// a shared secret serves every tenant
	Exec(con, "CREATE SECRET shared (TYPE s3, KEY_ID 'SHARED', SECRET 'S', SCOPE 's3://open')");
	EXPECT_EQ(For("s3://open/x", &bob).key_id, "SHARED");
}

} // namespace
} // namespace duckdb
