// Paths from SQL as the index client is given them: mapped, resolved through links and checked
// against the connection's file access rules before any file is opened.
#include "database/quarrix_extension/sql_paths.hpp"

#include "duckdb.hpp"
#include "duckdb/common/error_data.hpp"
#include "duckdb/main/client_context.hpp"

#include "platform/testing/temp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace duckdb {
namespace {

namespace fs = std::filesystem;

// A failed ASSERT returns from this helper only; the calling test is marked as failed but runs on.
void Exec(Connection &con, const std::string &sql) {
	auto result = con.Query(sql);
	ASSERT_FALSE(result->HasError()) << sql << ": " << result->GetError();
}

struct Mapped {
	std::string path;
	bool refused = false;
	ExceptionType type = ExceptionType::INVALID;
	std::string message;
};

// Turns the outcome of MapSqlPath into a value, so that one test can go through many paths and
// look at the refusals as well. On a refusal `path` stays empty; on success `type` stays INVALID.
Mapped Map(Connection &con, const std::string &path, SqlPathUse use = SqlPathUse::READ) {
	Mapped out;
	try {
		out.path = MapSqlPath(*con.context, path, use);
	} catch (std::exception &e) {
		// ErrorData takes the exception apart again, which gives the type and the message without
		// the type's prefix.
		ErrorData error(e);
		out.refused = true;
		out.type = error.Type();
		out.message = error.RawMessage();
	}
	return out;
}

class QuarrixSqlPaths : public ::testing::Test {
protected:
	void SetUp() override {
		// The temporary folder may itself be reached through a link. Mapped paths come back with
		// links resolved, so the expected ones must start from the real name too.
		root = fs::canonical(dir.path()).string();
		allowed = root + "/allowed";
		outside = root + "/outside";
		fs::create_directories(allowed + "/idx");
		fs::create_directories(allowed + "/nested/idx2");
		fs::create_directories(outside + "/secret_idx");
		std::ofstream(allowed + "/one.bundle") << "x";
		// Three links inside the allowed folder: one leads out of it, one to another place within
		// it, and one to nothing. The first two differ only in their target, so a check of the
		// path as text could not tell them apart.
		fs::create_symlink(outside + "/secret_idx", allowed + "/escape");
		fs::create_symlink(allowed + "/idx", allowed + "/inner_link");
		fs::create_symlink(root + "/missing_target", allowed + "/dangling");
	}

	// A database whose connections may touch only `allowed` (external access off).
	unique_ptr<DuckDB> Restricted() {
		// The order matters: DuckDB does not let allowed_directories change once external access
		// is off. Both settings belong to the database, so they still hold for the connections a
		// test opens after this one is closed.
		auto db = make_uniq<DuckDB>(nullptr);
		Connection con(*db);
		Exec(con, "SET allowed_directories = ['" + allowed + "']");
		Exec(con, "SET enable_external_access = false");
		return db;
	}

	plat::testing::TempDir dir;
	std::string root, allowed, outside;
};

// Checks the type as well as the text, so an I/O error for a path that happens not to exist does
// not count as a refusal. An empty `fragment` is found in every message and leaves only the type
// to check.
void ExpectRefused(const Mapped &m, const std::string &fragment, const std::string &path) {
	EXPECT_TRUE(m.refused) << path << " gave " << m.path;
	EXPECT_EQ(m.type, ExceptionType::PERMISSION) << path << ": " << m.message;
	EXPECT_NE(m.message.find(fragment), std::string::npos) << path << ": " << m.message;
}

TEST_F(QuarrixSqlPaths, ExternalAccessOffRefusesEveryLocalPathAndRemoteRead) {
	DBConfig config;
	config.options.enable_external_access = false;
	DuckDB db(nullptr, &config);
	Connection con(db);
	for (auto path : {allowed + "/idx", allowed + "/new_index", allowed + "/*", std::string("s3://bucket/idx")}) {
		// Only "new_index" does not exist yet, so it alone is mapped as a target to write.
		auto use = path.find("new_") != std::string::npos ? SqlPathUse::WRITE : SqlPathUse::READ;
		ExpectRefused(Map(con, path, use), "file system operations are disabled by configuration", path);
	}
}

TEST_F(QuarrixSqlPaths, AllowedDirectories) {
	auto db = Restricted();
	Connection con(*db);
	const struct {
		std::string path;
		SqlPathUse use;
		std::string expected; // empty: refused
	} cases[] = {
	    {allowed + "/idx", SqlPathUse::READ, allowed + "/idx"},
	    {allowed + "/idx/", SqlPathUse::READ, allowed + "/idx"},
	    {allowed + "/./nested//idx2", SqlPathUse::READ, allowed + "/nested/idx2"},
	    {allowed + "/one.bundle", SqlPathUse::READ, allowed + "/one.bundle"},
	    {allowed + "/inner_link", SqlPathUse::READ, allowed + "/idx"},
	    {allowed + "/nested/../idx", SqlPathUse::READ, allowed + "/idx"},
	    // a COPY target that does not exist yet: its existing parent is resolved
	    {allowed + "/new_index", SqlPathUse::WRITE, allowed + "/new_index"},
	    {allowed + "/inner_link/new", SqlPathUse::WRITE, allowed + "/idx/new"},
	    {allowed + "/a/b/c", SqlPathUse::WRITE, allowed + "/a/b/c"},
	    // refused
	    {outside + "/secret_idx", SqlPathUse::READ, ""},
	    {allowed + "/../outside/secret_idx", SqlPathUse::READ, ""},
	    {allowed + "/escape", SqlPathUse::READ, ""},
	    {allowed + "/escape/new", SqlPathUse::WRITE, ""},
	    {outside + "/new_index", SqlPathUse::WRITE, ""},
	    {allowed, SqlPathUse::WRITE, allowed},
	    {root, SqlPathUse::READ, ""},
	};
	// The mapped path is compared exactly, which covers more than the permission: "/idx/" must
	// lose its slash, "/./nested//idx2" its empty and "." parts, and "/inner_link/new" must come
	// back as "/idx/new". The allowed folder itself is accepted, while its parent `root` is not.
	for (auto &c : cases) {
		auto m = Map(con, c.path, c.use);
		if (c.expected.empty()) {
			ExpectRefused(m, "disabled by configuration", c.path);
		} else {
			EXPECT_FALSE(m.refused) << c.path << ": " << m.message;
			EXPECT_EQ(m.path, c.expected) << c.path;
		}
	}
	// ".." after a part that does not exist, and links that lead nowhere
	ExpectRefused(Map(con, allowed + "/nope/../../outside/x", SqlPathUse::WRITE), "\"..\" follows a part that does not exist",
	              "nope/..");
	// A dangling link differs from a missing name. "/a/b/c" above is accepted for writing with its
	// missing parts kept as text, but here an entry exists whose target is unknown, so neither the
	// link nor a path below it can be judged.
	ExpectRefused(Map(con, allowed + "/dangling"), "cannot be resolved", "dangling");
	ExpectRefused(Map(con, allowed + "/dangling/x", SqlPathUse::WRITE), "cannot be resolved", "dangling/x");
}

TEST_F(QuarrixSqlPaths, Globs) {
	auto db = Restricted();
	Connection con(*db);
	// A pattern comes back as a pattern: the folders before the first wildcard are resolved, and
	// the rest is returned as written, not replaced by its matches.
	auto ok = [&](const std::string &pattern, const std::string &expected) {
		auto m = Map(con, pattern);
		EXPECT_FALSE(m.refused) << pattern << ": " << m.message;
		EXPECT_EQ(m.path, expected) << pattern;
	};
	ok(allowed + "/nested/idx?", allowed + "/nested/idx?");
	// The ".." stands before the wildcard, so it can still be resolved: inner_link leads to "idx",
	// whose parent is the allowed folder, and "nested" follows from there.
	ok(allowed + "/inner_link/../nested/[a-z]*", allowed + "/nested/[a-z]*");
	ok(allowed + "/nested/*/x*", allowed + "/nested/*/x*");
	// a ".bundle" path is opened as written, wildcards included
	ExpectRefused(Map(con, outside + "/*.bundle"), "disabled by configuration", "*.bundle");

	// The part before the wildcard decides here: "outside" is refused in its plain form and when
	// it is reached through "..".
	ExpectRefused(Map(con, outside + "/*"), "disabled by configuration", "outside/*");
	ExpectRefused(Map(con, allowed + "/../outside/*"), "disabled by configuration", "../outside/*");
	// What ".." leads to after a wildcard depends on the match, so these are refused for their
	// form. The second one would stay inside the allowed folder and is refused all the same.
	ExpectRefused(Map(con, allowed + "/*/../../outside"), "\"..\" after a wildcard", "*/..");
	ExpectRefused(Map(con, allowed + "/nested/i*/.."), "\"..\" after a wildcard", "i*/..");
	// the folder before the wildcard is allowed, but a match leads outside through a link
	ExpectRefused(Map(con, allowed + "/esc*"), "disabled by configuration", "esc*");
	// (a dangling link among the matches is refused as well)
	ExpectRefused(Map(con, allowed + "/*"), "", "allowed/*");
}

TEST_F(QuarrixSqlPaths, SchemesAndBadInput) {
	DuckDB db(nullptr);
	Connection con(db);
	// With no tenant and no access limits an S3 URL passes through unchanged, wildcard included.
	EXPECT_EQ(Map(con, "s3://bucket/idx").path, "s3://bucket/idx");
	EXPECT_EQ(Map(con, "s3://bucket/*/idx").path, "s3://bucket/*/idx");
	for (auto path : {"http://host/idx", "https://host/idx", "file:///etc", "gcs://b/x", "gs://b/x", "S3://bucket/x",
	                  "r2://b/x", "hf://x/y", "az://c/x", "s3a://b/x"}) {
		ExpectRefused(Map(con, path), "only local paths and s3:// URLs", path);
	}
	auto empty = Map(con, "");
	EXPECT_TRUE(empty.refused);
	EXPECT_EQ(empty.type, ExceptionType::INVALID_INPUT);
	// The length 3 is needed to keep the zero byte; built from the literal alone, the string would
	// end after "a" and be an ordinary name.
	auto nul = Map(con, std::string("a\0b", 3));
	EXPECT_TRUE(nul.refused);
	EXPECT_EQ(nul.type, ExceptionType::INVALID_INPUT);
	// relative paths are taken from the working directory, as the client opens them
	char cwd[4096];
	ASSERT_NE(::getcwd(cwd, sizeof(cwd)), nullptr);
	EXPECT_EQ(Map(con, "no_such_dir/idx", SqlPathUse::WRITE).path, fs::canonical(cwd).string() + "/no_such_dir/idx");
	// a local name that merely holds a colon is a path
	EXPECT_FALSE(Map(con, allowed + "/c:idx", SqlPathUse::WRITE).refused);
}

TEST_F(QuarrixSqlPaths, TenantPathsStayUnderTheBasePath) {
	DuckDB db(nullptr);
	// Three connections to one database, so the differences below come from each connection's own
	// settings: `acme` has a tenant and a base path, `nobase` a tenant only, and `admin` neither.
	Connection acme(db), nobase(db), admin(db);
	Exec(acme, "SET vesperline.base_path = '" + allowed + "'");
	Exec(acme, "SET vesperline.tenant_id = 'acme'");
	Exec(acme, "SELECT 1");
	Exec(nobase, "SET vesperline.tenant_id = 'nobase'");
	Exec(nobase, "SELECT 1");

	// For a tenant the base path acts as the root: "idx" and "/idx" name the same folder, and ".."
	// at the top stays there, so "../../idx" is that folder as well.
	EXPECT_EQ(Map(acme, "idx").path, allowed + "/idx");
	EXPECT_EQ(Map(acme, "/idx").path, allowed + "/idx");
	EXPECT_EQ(Map(acme, "../../idx").path, allowed + "/idx");
	EXPECT_EQ(Map(acme, "/new", SqlPathUse::WRITE).path, allowed + "/new");
	EXPECT_EQ(Map(acme, "/nested/*").path, allowed + "/nested/*");
	// A name that starts like DuckDB's in-memory database is an ordinary file name here and lands
	// below the base.
	EXPECT_EQ(Map(acme, ":memory:x", SqlPathUse::WRITE).path, allowed + "/:memory:x");
	ExpectRefused(Map(acme, "/escape"), "outside the tenant's base path", "escape");
	ExpectRefused(Map(acme, "/esc*"), "outside the tenant's base path", "esc*");
	ExpectRefused(Map(nobase, "/tmp/idx"), "vesperline.base_path", "no base");

	// s3://: only with a secret the tenant may use, never the host's default credentials
	ExpectRefused(Map(acme, "s3://bucket/idx"), "need an S3 secret of their own", "no secret");
	// This secret's scope covers the very bucket that `acme` asks for, and both connections share
	// the database. The refusal that follows therefore shows that the owner of a secret counts,
	// not just its scope.
	Exec(nobase, "CREATE SECRET theirs (TYPE s3, KEY_ID 'N', SECRET 'S', SCOPE 's3://bucket')");
	ExpectRefused(Map(acme, "s3://bucket/idx"), "need an S3 secret of their own", "another tenant's secret");
	EXPECT_EQ(Map(nobase, "s3://bucket/idx").path, "s3://bucket/idx");
	// The same URL was refused twice above; the tenant's own secret is the only thing that has
	// changed.
	Exec(acme, "CREATE SECRET mine (TYPE s3, KEY_ID 'A', SECRET 'S', SCOPE 's3://bucket')");
	EXPECT_EQ(Map(acme, "s3://bucket/idx").path, "s3://bucket/idx");
	// a connection without a tenant keeps the client's own credential rules
	EXPECT_EQ(Map(admin, "s3://other/idx").path, "s3://other/idx");
}

} // namespace
} // namespace duckdb
