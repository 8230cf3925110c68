// The file sandbox of tenant connections against real directories and symbolic links: what a tenant
// reaches, what it is refused, and that connections without a tenant keep the engine's behaviour.

#include <gtest/gtest.h>

#include <filesystem>

#include "duckdb.hpp"
#include "duckdb/common/file_system.hpp"
#include "duckdb/common/local_file_system.hpp"
#include "duckdb/common/opener_file_system.hpp"
#include "duckdb/main/client_data.hpp"
#include "duckdb/main/tenant/tenant_hooks.hpp"
#include "platform/testing/temp_dir.hpp"
#include "tenant_test_support.hpp"

namespace duckdb {
namespace {

namespace fs = std::filesystem;
using tenant_test::Exec;
using tenant_test::MakeTenant;
using tenant_test::Scalar;
using tenant_test::Try;

// Shared tail of the refusals for files and for directories: the expected messages below put
// "Cannot access file" or "Cannot access directory" and the quoted path in front. ATTACH has its
// own wording and doesn't use it.
const std::string kNoBase =
    "local file access for tenant connections requires vesperline.base_path to be configured; files are then "
    "accessed under the tenant's own base path";

// Adds the quotes but escapes nothing, so the text must not contain a single quote, which would
// end the SQL literal early.
std::string Quote(const std::string &text) {
  return "'" + text + "'";
}

// The message without the query excerpt the binder appends.
std::string Head(const std::string &message) {
  // With no blank line in the message, find returns npos and substr keeps the whole text, so this
  // also works for errors that carry no excerpt.
  return message.substr(0, message.find("\n\n"));
}

TEST(TenantPathMapping, MapsUnderTheBaseAndNeverLeavesIt) {
  struct Case {
    const char *base;
    const char *path;
    const char *mapped;
  };
  // The mapping resolves dot segments itself and stops ".." at the base: in "a/./b//c/../d" the
  // "." and the empty segment drop out and ".." cancels "c", leaving a/b/d. A path that already
  // starts with the base keeps it, but only at a segment boundary, so /srv/t1x/y.csv is placed
  // beneath the base instead. Backslashes separate segments too. A base spelled with a trailing
  // slash is recognised only with that slash, hence /srv/t1/srv/t1.
  const Case cases[] = {
      {"/srv/t1", "sales.csv", "/srv/t1/sales.csv"},
      {"/srv/t1", "/sales.csv", "/srv/t1/sales.csv"},
      {"/srv/t1", "./sales.csv", "/srv/t1/sales.csv"},
      {"/srv/t1", "../../etc/passwd", "/srv/t1/etc/passwd"},
      {"/srv/t1", "/etc/passwd", "/srv/t1/etc/passwd"},
      {"/srv/t1", "a/./b//c/../d", "/srv/t1/a/b/d"},
      {"/srv/t1", "/srv/t1/x.csv", "/srv/t1/x.csv"},
      {"/srv/t1", "/srv/t1/../x.csv", "/srv/t1/x.csv"},
      {"/srv/t1", "/srv/t1", "/srv/t1"},
      {"/srv/t1", "/srv/t1/", "/srv/t1/"},
      {"/srv/t1", "", "/srv/t1/"},
      {"/srv/t1/", "/srv/t1/", "/srv/t1/"},
      {"/srv/t1/", "/srv/t1", "/srv/t1/srv/t1"},
      {"/srv/t1", "..\\..\\x.csv", "/srv/t1/x.csv"},
      {"/srv/t1", "HTTP://host/x", "/srv/t1/HTTP:/host/x"},
      {"/srv/t1", "/srv/t1x/y.csv", "/srv/t1/srv/t1x/y.csv"},
      // the tenant's home is its base
      {"/srv/t1", "~/x.csv", "/srv/t1/x.csv"},
      {"/srv/t1", "~", "/srv/t1/"},
      {"/srv/t1", "~/../../x.csv", "/srv/t1/x.csv"},
      {"/srv/t1", "~x.csv", "/srv/t1/~x.csv"},
  };
  for (auto &c : cases) {
    TenantContext tenant;
    tenant.tenant_id = "acme";
    tenant.base_path = c.base;
    auto mapped = tenant.ResolveDatabasePath(c.path);
    EXPECT_EQ(mapped, c.mapped) << c.base << " + " << c.path;
    EXPECT_EQ(tenant.ResolveDatabasePath(mapped), mapped) << "mapping twice: " << c.path;
  }
  // The tenant id switches the mapping on, not the base: with a base alone, "../x" comes back
  // untouched.
  TenantContext none;
  none.base_path = "/srv/t1";
  EXPECT_EQ(none.ResolveDatabasePath("../x"), "../x");
  // The opposite half, an id without a base, has to throw; returning the raw path would give the
  // tenant the host's file names.
  TenantContext no_base;
  no_base.tenant_id = "acme";
  EXPECT_THROW(no_base.ResolveDatabasePath("x.db"), PermissionException);
}

// The display direction of the mapping. The slash after the base is kept, so a tenant sees names
// rooted at "/", and the bare base becomes "/" instead of an empty string. The prefix must end at
// a segment boundary here as well, and remote URLs pass through unchanged.
TEST(TenantPathMapping, ShownPathsLoseTheBase) {
  DuckDB db(nullptr);
  Connection con(db);
  Exec(con, "SET vesperline.base_path = '/srv/t1'");
  MakeTenant(con, "acme");
  auto &context = *con.context;
  EXPECT_EQ(StripTenantBasePath(context, "/srv/t1/sales.csv"), "/sales.csv");
  EXPECT_EQ(StripTenantBasePath(context, "/srv/t1"), "/");
  EXPECT_EQ(StripTenantBasePath(context, "/srv/t1x/y.csv"), "/srv/t1x/y.csv");
  EXPECT_EQ(StripTenantBasePath(context, "s3://bucket/k.csv"), "s3://bucket/k.csv");
  Connection plain(db);
  EXPECT_EQ(StripTenantBasePath(*plain.context, "/srv/t1/sales.csv"), "/srv/t1/sales.csv");
}

// The tenant's base is root_/acme; outside, bob and x.csv are its siblings and must stay out of
// reach. The CSV files beyond the base hold 666, 667 and 668, so a wrong value in a failed check
// tells which file was read.
class TenantSandbox : public ::testing::Test {
 protected:
  void SetUp() override {
    // The temporary folder may itself lie behind a link. The canonical form lets the tests compare
    // physical names with root_ and search for it in glob results.
    root_ = fs::canonical(dir_.path()).string();
    base_ = root_ + "/acme";
    dir_.write("acme/sales.csv", "i\n1\n");
    dir_.write("acme/sub/more.csv", "i\n2\n");
    dir_.write("outside/x.csv", "i\n666\n");
    dir_.write("x.csv", "i\n667\n");
    dir_.write("bob/secret.csv", "i\n668\n");
    // Two links lead out of the base, one by an absolute target and one by a relative target,
    // which is resolved from the link's own folder. "inner" stays inside and must keep working.
    // link_db dangles until the ATTACH below creates its target.
    fs::create_symlink(root_ + "/outside/x.csv", base_ + "/link_file");
    fs::create_symlink("../outside", base_ + "/link_dir");
    fs::create_symlink("sales.csv", base_ + "/inner");
    fs::create_symlink(root_ + "/bob/b.db", base_ + "/link_db");
    Exec(admin_, "ATTACH " + Quote(root_ + "/bob/b.db") + " AS bobdb");
    Exec(admin_, "CREATE TABLE bobdb.t AS SELECT 668 AS i");
    // Detaching leaves b.db on disk but not open in this instance, so the later ATTACH rows are
    // decided by their paths and not by a database that is already attached.
    Exec(admin_, "DETACH bobdb");
    Exec(acme_, "SET vesperline.base_path = " + Quote(base_));
    MakeTenant(acme_, "acme");
  }

  // Members are destroyed in reverse order, so the connections and the database close their files
  // before the folder goes. db_ must also precede the connections built from it.
  plat::testing::TempDir dir_;
  std::string root_;
  std::string base_;
  DuckDB db_{nullptr};
  Connection admin_{db_};
  Connection acme_{db_};
};

TEST_F(TenantSandbox, AttacksAreRefusedOrStayInsideTheBase) {
  // kRefused needs a permission error with the exact message, kInside accepts an IO error or an
  // empty result, and kValue compares a single scalar.
  enum Kind { kRefused, kInside, kValue };
  struct Row {
    std::string sql;
    Kind kind;
    std::string expected;  // the exact message, or the value
  };
  // The refusal quotes the path as the tenant wrote it, so the host's location doesn't appear in
  // the message.
  auto outside = [](const std::string &path) {
    return "Cannot access file \"" + path + "\" - the path resolves outside the tenant's base path";
  };
  // The kInside paths map to places under the base where nothing exists: '../bob/b.db' becomes
  // acme/bob/b.db, and READ_ONLY makes a missing database an error instead of a new file. The glob
  // rows that expect 0 are paired with rows that expect 1, so a glob that finds nothing can't
  // pass. '[.][.]/x.csv' spells ".." as a pattern, which handling of plain dot segments would
  // miss, and root_/x.csv is there to be found if it matched.
  const std::vector<Row> rows = {
      {"SELECT * FROM read_csv('../../etc/passwd')", kInside, ""},
      {"SELECT * FROM read_csv('/etc/passwd')", kInside, ""},
      {"SELECT * FROM read_csv('..\\..\\x.csv')", kInside, ""},
      {"SELECT * FROM read_csv('~/x.csv')", kInside, ""},
      {"SELECT * FROM read_text('file:///etc/passwd')", kInside, ""},
      {"SELECT * FROM read_text('/etc/passwd')", kInside, ""},
      {"SELECT * FROM read_csv('link_file')", kRefused, outside("link_file")},
      {"SELECT * FROM read_csv('link_dir/x.csv')", kRefused, outside("link_dir/x.csv")},
      {"SELECT i FROM read_csv('inner')", kValue, "1"},
      {"COPY (SELECT 1 AS i) TO 'link_dir/out.csv'", kRefused, outside("link_dir/out.csv")},
      // listed files are named from the base on: "/sales.csv"
      {"SELECT count(*) FROM glob('../*') WHERE file NOT LIKE '/%' OR contains(file, '" + root_ +
           "') OR file LIKE '%link%'",
       kValue, "0"},
      {"SELECT count(*) FROM glob('../*') WHERE file = '/sales.csv'", kValue, "1"},
      {"SELECT count(*) FROM glob('**') WHERE file LIKE '%x.csv'", kValue, "0"},
      {"SELECT count(*) FROM glob('**') WHERE file LIKE '%sales.csv'", kValue, "1"},
      {"SELECT count(*) FROM glob('[.][.]/x.csv')", kValue, "0"},
      {"SELECT count(*) FROM glob('..\\..\\*') WHERE file NOT LIKE '/%' OR contains(file, '" + root_ + "')", kValue,
       "0"},
      {"ATTACH " + Quote(root_ + "/bob/b.db") + " AS b1 (READ_ONLY)", kInside, ""},
      {"ATTACH '../bob/b.db' AS b2 (READ_ONLY)", kInside, ""},
      {"ATTACH 'duckdb:" + root_ + "/bob/b.db' AS b3 (READ_ONLY)", kInside, ""},
      {"ATTACH 'link_db' AS b4", kRefused, "Path \"link_db\" resolves outside the tenant's base path"},
      {"SELECT * FROM duckdb_logs()", kRefused, "Only admin can view duckdb_logs"},
      {"SELECT * FROM duckdb_log_contexts()", kRefused, "Only admin can view duckdb_log_contexts"},
      {"SELECT * FROM duckdb_external_file_cache()", kRefused, "Only admin can view duckdb_external_file_cache"},
  };
  for (auto &row : rows) {
    SCOPED_TRACE(row.sql);
    if (row.kind == kValue) {
      EXPECT_EQ(Scalar(acme_, row.sql), row.expected);
      continue;
    }
    auto result = acme_.Query(row.sql);
    if (row.kind == kRefused) {
      ASSERT_TRUE(result->HasError());
      EXPECT_EQ(result->GetErrorType(), ExceptionType::PERMISSION);
      EXPECT_EQ(Head(result->GetErrorObject().RawMessage()), row.expected);
    } else if (result->HasError()) {
      // the mapped path does not exist under the base: not found, never a read outside
      EXPECT_EQ(result->GetErrorType(), ExceptionType::IO) << result->GetError();
    } else {
      // Success is accepted only without rows, since a row would mean that some file was actually
      // read.
      EXPECT_EQ(result->RowCount(), 0U) << result->ToString();
    }
  }
  // the view joins the log entries with their contexts: whichever scan starts first refuses
  auto view = Try(acme_, "SELECT * FROM duckdb_logs");
  EXPECT_EQ(view.type, ExceptionType::PERMISSION);
  // rfind from position 0 tests for a prefix, and this prefix fits the refusals of both
  // duckdb_logs and duckdb_log_contexts.
  EXPECT_EQ(view.message.rfind("Only admin can view duckdb_log", 0), 0U) << view.message;
  // nothing reached the other tenant's database or the files outside
  EXPECT_FALSE(fs::exists(root_ + "/outside/out.csv"));
  // SIMILAR TO matches the whole name, so this counts b1 to b4 with or without the tenant's
  // prefix. Zero means that no ATTACH row left a database behind.
  EXPECT_EQ(Scalar(admin_, "SELECT count(*) FROM duckdb_databases() "
                           "WHERE database_name SIMILAR TO '(__VQ_uacme__)?b[0-9]'"),
            "0");
  // The same view answers a connection without a tenant, which ties the refusal above to the
  // tenant and not to the view.
  EXPECT_NE(Scalar(admin_, "SELECT count(*) FROM duckdb_logs"), "<none>");
}

TEST_F(TenantSandbox, WritesLandUnderTheBase) {
  Exec(acme_, "COPY (SELECT 5 AS i) TO '../../out.csv'");
  EXPECT_TRUE(fs::exists(base_ + "/out.csv"));
  Exec(acme_, "COPY (SELECT 6 AS i) TO '/new.csv'");
  EXPECT_TRUE(fs::exists(base_ + "/new.csv"));
  EXPECT_EQ(Scalar(acme_, "SELECT i FROM read_csv('new.csv')"), "6");
  // Only sub/more.csv matches the pattern, and its single row is 2.
  EXPECT_EQ(Scalar(acme_, "SELECT sum(i) FROM read_csv('sub/*.csv')"), "2");

  Exec(acme_, "ATTACH 'mine.db' AS mine");
  Exec(acme_, "CREATE TABLE mine.t AS SELECT 9 AS i");
  EXPECT_TRUE(fs::exists(base_ + "/mine.db"));
  // Both forms name an in-memory database and must pass without being mapped to a file.
  Exec(acme_, "ATTACH ':memory:' AS scratch");
  Exec(acme_, "ATTACH '' AS scratch2");
}

// The local file system walks a checked path again beneath the base as it opens, creates, renames or
// removes: a folder the host swaps for a link after the sandbox's check sends no call outside. A connection
// without a tenant follows the link, as the engine does.
TEST_F(TenantSandbox, ACheckedPathSwappedForALinkBeforeTheCallStaysInside) {
  // Translating by hand separates the sandbox's check from the file call, which leaves room to
  // change the folder in between. The reference cast throws if the client's file system is of
  // another type.
  auto &client_fs = dynamic_cast<OpenerFileSystem &>(FileSystem::GetFileSystem(*acme_.context));
  auto checked = client_fs.TranslateTenantPath("sub/more.csv");
  auto checked_new = client_fs.TranslateTenantPath("sub/new.csv");
  auto checked_folder = client_fs.TranslateTenantPath("sub/folder", FileType::FILE_TYPE_DIR);
  LocalFileSystem local;
  // Calling the local file system directly skips the first check; the opener is what tells it
  // which tenant is asking.
  auto tenant = acme_.context->client_data->file_opener.get();
  // Opening before the swap proves that the path is valid, so the exceptions below come from the
  // swap alone.
  EXPECT_NE(local.OpenFile(checked, FileFlags::FILE_FLAGS_READ, tenant), nullptr);
  // The string in checked stays the same but now leads to root_/outside. more.csv is written there
  // so that an open or a removal that followed the link would find a real file.
  fs::rename(base_ + "/sub", base_ + "/sub.moved");
  fs::create_directory_symlink(root_ + "/outside", base_ + "/sub");
  dir_.write("outside/more.csv", "i\n669\n");
  const auto create = FileFlags::FILE_FLAGS_WRITE | FileFlags::FILE_FLAGS_FILE_CREATE;
  EXPECT_THROW(local.OpenFile(checked, FileFlags::FILE_FLAGS_READ, tenant), PermissionException);
  EXPECT_THROW(local.OpenFile(checked_new, create, tenant), PermissionException);
  EXPECT_THROW(local.CreateDirectory(checked_folder, tenant), PermissionException);
  EXPECT_THROW(local.RemoveFile(checked, tenant), PermissionException);
  // The target lies inside the base, so it is the source, reached through the link, that causes
  // the refusal.
  EXPECT_THROW(local.MoveFile(checked, base_ + "/taken.csv", tenant), PermissionException);
  // The exceptions alone don't prove that nothing happened: the file must have survived the
  // removal and the move, and nothing may have been created beside it.
  EXPECT_TRUE(fs::exists(root_ + "/outside/more.csv"));
  EXPECT_FALSE(fs::exists(root_ + "/outside/new.csv"));
  EXPECT_FALSE(fs::exists(root_ + "/outside/folder"));
  auto plain = admin_.context->client_data->file_opener.get();
  // The same path with the other opener goes through, so the refusal depends on who asks and not
  // on the path.
  EXPECT_NE(local.OpenFile(checked, FileFlags::FILE_FLAGS_READ, plain), nullptr);
}

TEST_F(TenantSandbox, FileNamesAreShownRelativeToTheBase) {
  EXPECT_EQ(Scalar(acme_, "SELECT filename FROM read_csv('sales.csv', filename = true)"), "/sales.csv");
  // A full physical path under the base is accepted as it stands, then shown without the base.
  EXPECT_EQ(Scalar(acme_, "SELECT filename FROM read_csv(" + Quote(base_ + "/sub/more.csv") + ", filename = true)"),
            "/sub/more.csv");
  // a connection without a tenant reads any path as the engine does and sees physical names
  EXPECT_EQ(Scalar(admin_, "SELECT filename FROM read_csv(" + Quote(base_ + "/sales.csv") + ", filename = true)"),
            base_ + "/sales.csv");
  EXPECT_EQ(Scalar(admin_, "SELECT i FROM read_csv(" + Quote(root_ + "/outside/x.csv") + ")"), "666");
  EXPECT_EQ(Scalar(admin_, "SELECT i FROM read_csv(" + Quote(base_ + "/link_file") + ")"), "666");
}

TEST_F(TenantSandbox, RelativeBaseIgnoresTheSessionSearchPath) {
  // the base is made absolute against the working directory when it is set
  auto relative = fs::relative(root_ + "/rel", fs::current_path()).string();
  fs::create_directories(root_ + "/rel");
  Connection con(db_);
  Exec(con, "SET vesperline.base_path = " + Quote(relative));
  MakeTenant(con, "rel");
  // Set after the base, so a lookup through the search path would go to /x.csv, or would resolve
  // the relative base from "/". The file must still appear under root_/rel.
  Exec(con, "SET file_search_path = '/'");
  Exec(con, "COPY (SELECT 1 AS i) TO 'x.csv'");
  EXPECT_TRUE(fs::exists(root_ + "/rel/x.csv"));
  EXPECT_EQ(Scalar(con, "SELECT i FROM read_csv('x.csv')"), "1");
}

TEST_F(TenantSandbox, BaseBehindASymbolicLink) {
  // The base now has two spellings, the configured base_link and the real acme folder, and paths
  // in either form must count as inside. The link check has to hold for such a base too.
  fs::create_symlink(base_, root_ + "/base_link");
  Connection con(db_);
  Exec(con, "SET vesperline.base_path = " + Quote(root_ + "/base_link"));
  MakeTenant(con, "linked");
  // globbed files come back in their real form and are opened as they are
  EXPECT_EQ(Scalar(con, "SELECT sum(i) FROM read_csv('s*.csv')"), "1");
  EXPECT_EQ(Scalar(con, "SELECT filename FROM read_csv('sales.csv', filename = true)"), "/sales.csv");
  auto outcome = Try(con, "SELECT * FROM read_csv('link_file')");
  ASSERT_TRUE(outcome.failed);
  EXPECT_EQ(outcome.type, ExceptionType::PERMISSION);
}

TEST_F(TenantSandbox, TenantWithoutBasePathHasNoLocalFiles) {
  Connection con(db_);
  MakeTenant(con, "nobase");
  struct Row {
    std::string sql;
    std::string message;
  };
  // One row for each way to local storage: reading a file, creating a directory, which
  // PARTITION_BY makes COPY do, and attaching a database.
  const std::vector<Row> rows = {
      {"SELECT * FROM read_csv('sales.csv')", "Cannot access file \"sales.csv\" - " + kNoBase},
      {"COPY (SELECT 1 AS a, 2 AS b) TO 'outdir' (FORMAT csv, PARTITION_BY (a))",
       "Cannot access directory \"outdir\" - " + kNoBase},
      {"ATTACH 'x.db' AS x",
       "File-based database access requires vesperline.base_path to be configured. Use in-memory databases "
       "(ATTACH '' AS name) or configure a base path."},
  };
  for (auto &row : rows) {
    SCOPED_TRACE(row.sql);
    auto outcome = Try(con, row.sql);
    ASSERT_TRUE(outcome.failed);
    EXPECT_EQ(outcome.type, ExceptionType::PERMISSION);
    EXPECT_EQ(Head(outcome.message), row.message);
  }
  auto &files = FileSystem::GetFileSystem(*con.context);
  // Both paths exist on disk, yet the probes answer false instead of throwing, so a tenant without
  // a base learns nothing about the host's files.
  EXPECT_FALSE(files.FileExists(base_ + "/sales.csv"));
  EXPECT_FALSE(files.DirectoryExists(base_));
  Exec(con, "ATTACH ':memory:' AS x");
  // remote paths are not the sandbox's business
  auto remote = Try(con, "SELECT * FROM read_csv('s3://bucket/key.csv')");
  ASSERT_TRUE(remote.failed);
  // The read is expected to fail for some other reason; what matters is that the error doesn't
  // blame the missing base path.
  EXPECT_EQ(remote.message.find("vesperline.base_path"), std::string::npos) << remote.message;
}

TEST(TenantSandboxConfig, ExternalAccessOffRefusesTheMappedPath) {
  plat::testing::TempDir dir;
  auto base = fs::canonical(dir.path()).string();
  dir.write("sales.csv", "i\n1\n");
  DBConfig config;
  // The switch goes into the configuration before the database opens. sales.csv does exist under
  // the base, so the failure can't be a missing file.
  config.options.enable_external_access = false;
  DuckDB db(nullptr, &config);
  Connection con(db);
  Exec(con, "SET vesperline.base_path = " + Quote(base));
  MakeTenant(con, "acme");
  auto outcome = Try(con, "SELECT * FROM read_csv('sales.csv')");
  ASSERT_TRUE(outcome.failed);
  // the refused path is the mapped one, shown to the tenant relative to its base
  EXPECT_EQ(Head(outcome.message), "Cannot access file \"/sales.csv\" - file system operations are disabled by "
                                   "configuration");
}

}  // namespace
}  // namespace duckdb
