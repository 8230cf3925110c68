// What a tenant connection may not do, with the exact refusal, and the same statements without a tenant.

#include <gtest/gtest.h>

#include <fstream>

#include "duckdb.hpp"
#include "duckdb/catalog/catalog_transaction.hpp"
#include "duckdb/main/secret/secret_manager.hpp"
#include "platform/testing/temp_dir.hpp"
#include "tenant_test_support.hpp"

namespace duckdb {
namespace {

using tenant_test::MakeTenant;
using tenant_test::Exec;
using tenant_test::Try;

// One refused statement and the refusal it must meet. The message is either a full text or a bare
// setting or function name, which Expected turns into a full text. The pointers own nothing, so a
// statement built at run time needs storage that outlives the row, as copy_sql_ gives the COPY
// row.
struct Attack {
  const char *sql;
  ExceptionType type;
  const char *message;
  // whether the statement succeeds without a tenant (run there in a transaction that is rolled back)
  bool plain_succeeds = false;
};

// This pattern and the next keep a %s that Format fills with the name from the row. The constants
// below them are complete messages and are compared as they stand.
const char *kGlobal = "Setting '%s' cannot be changed globally by tenant connections";
const char *kClosed = "Setting '%s' cannot be modified by tenant connections";
// Besides being the expected text, this marks the rows that the test without a tenant skips, so a
// new row that would install or load an extension should use this same constant.
const char *kLoad = "Extension loading is not allowed for tenant connections";
const char *kLocked = "Cannot modify vesperline.tenant_id after query execution";
const char *kSharedMetadata = "Cannot modify system database \"metadata\"";
const char *kSharedEu = "Cannot modify system database \"Shared_DB_Eu\"";
const char *kPersistent = "Persistent secrets are not allowed for tenant connections; create a temporary secret instead";

// Fills the first %s only, and returns a pattern without one unchanged. With kGlobal and "threads"
// the result is: Setting 'threads' cannot be changed globally by tenant connections.
std::string Format(const char *pattern, const std::string &name) {
  std::string text = pattern;
  auto pos = text.find("%s");
  return pos == std::string::npos ? text : text.replace(pos, 2, name);
}

// Each test gets its own in-memory instance, where admin_ is a connection without a tenant that
// prepares the databases and later inspects them under their physical names.
class TenantAttack : public ::testing::Test {
 protected:
  // Creates the objects that the statements name. They have to exist, because a missing table or
  // schema would end a statement with a catalog error before the rule under test could refuse it.
  void SetUp() override {
    csv_ = dir_.write("rows.csv", "i\n7\n").string();
    // persistent secrets of the plain connection stay in this folder: the secret manager starts here, so
    // the table's own SET secret_directory cannot move them any more
    Exec(admin_, "SET secret_directory = '" + (dir_.path() / "secrets").string() + "'");
    Exec(admin_, "SELECT count(*) FROM duckdb_secrets()");
    Exec(admin_, "ATTACH ':memory:' AS metadata");
    Exec(admin_, "CREATE TABLE metadata.main.t(i INTEGER)");
    // a tenant's schema names are translated in shared databases: acme's metadata.main is this one
    Exec(admin_, "CREATE SCHEMA metadata.__VQ_uacme__main");
    // Both tables named t are needed: a plain connection reaches metadata.main.t, while the same
    // words from acme lead to this one. The refusal test counts the rows of both, so a write that
    // slipped through is noticed under either name.
    Exec(admin_, "CREATE TABLE metadata.__VQ_uacme__main.t(i INTEGER)");
    Exec(admin_, "CREATE SCHEMA metadata.s");
    // The pair serves DROP SCHEMA metadata.s CASCADE: without a tenant it finds metadata.s, and
    // from acme it finds this translated schema, so both runs have something to drop.
    Exec(admin_, "CREATE SCHEMA metadata.__VQ_uacme__s");
    // The mixed case is deliberate test data: the expected messages repeat the name exactly as it
    // is written here.
    Exec(admin_, "ATTACH ':memory:' AS Shared_DB_Eu");
    Exec(admin_, "CREATE TABLE Shared_DB_Eu.main.t(i INTEGER)");
    // the same table under the tenant's physical schema name
    Exec(admin_, "CREATE SCHEMA Shared_DB_Eu.__VQ_uacme__main");
    Exec(admin_, "CREATE TABLE Shared_DB_Eu.__VQ_uacme__main.t(i INTEGER)");
    // This name merely begins like the shared metadata database. Tenants may write here, which
    // shows that the shared names are not matched by prefix.
    Exec(admin_, "ATTACH ':memory:' AS metadata2");
    Exec(admin_, "CREATE TABLE metadata2.main.t(i INTEGER)");
  }

  // Builds the rows anew for each caller. The COPY row points into copy_sql_, so the result must
  // not be used after the fixture is gone or while another call is assigning that member.
  // Statements are independent of their order in the tenant test, since each one gets a connection
  // of its own there.
  std::vector<Attack> Table() const {
    const std::string copy = "COPY metadata.main.t FROM '" + csv_ + "'";
    // The text has to live in the fixture: a pointer into the local string would dangle as soon as
    // this method returns the rows. That is also why the member is mutable in a const method.
    copy_sql_ = copy;
    return {
        {"SET GLOBAL threads = 4", ExceptionType::PERMISSION, "threads"},
        {"SET threads = 4", ExceptionType::PERMISSION, "threads"},
        {"SET memory_limit = '1GB'", ExceptionType::PERMISSION, "memory_limit"},
        {"RESET GLOBAL threads", ExceptionType::PERMISSION, "threads"},
        {"SET enable_external_access = false", ExceptionType::PERMISSION, "enable_external_access"},
        {"SET Home_Directory = '/x'", ExceptionType::PERMISSION, "Home_Directory"},
        {"RESET autoload_known_extensions", ExceptionType::PERMISSION, "autoload_known_extensions"},
        {"SET allow_unsigned_extensions = true", ExceptionType::PERMISSION, "allow_unsigned_extensions"},
        {"SET secret_directory = '/tmp/s'", ExceptionType::PERMISSION, "secret_directory"},
        {"SET profile_output = '/tmp/p'", ExceptionType::PERMISSION, "profile_output"},
        {"SET profiling_output = '/tmp/p'", ExceptionType::PERMISSION, "profiling_output"},
        {"SET vesperline.allow_sql_tenant_assignment = true", ExceptionType::PERMISSION,
         "vesperline.allow_sql_tenant_assignment"},
        {"LOAD json", ExceptionType::PERMISSION, kLoad},
        {"INSTALL parquet", ExceptionType::PERMISSION, kLoad},
        {"FORCE INSTALL parquet", ExceptionType::PERMISSION, kLoad},
        {"UPDATE EXTENSIONS", ExceptionType::PERMISSION, kLoad},
        {"ATTACH ':memory:' AS other (TYPE sqlite)", ExceptionType::PERMISSION, kLoad},
        // a file path is refused first: this tenant has no base path
        {"ATTACH 'other.db' AS other (TYPE sqlite)", ExceptionType::PERMISSION,
         "File-based database access requires vesperline.base_path to be configured. Use in-memory databases "
         "(ATTACH '' AS name) or configure a base path."},
        {"CALL enable_logging()", ExceptionType::PERMISSION, "enable_logging"},
        {"CALL disable_logging()", ExceptionType::PERMISSION, "disable_logging"},
        {"CALL truncate_duckdb_logs()", ExceptionType::PERMISSION, "truncate_duckdb_logs"},
        {"PRAGMA force_checkpoint", ExceptionType::PERMISSION, "force_checkpoint"},
        {"PRAGMA enable_checkpoint_on_shutdown", ExceptionType::PERMISSION, "enable_checkpoint_on_shutdown"},
        {"PRAGMA disable_checkpoint_on_shutdown", ExceptionType::PERMISSION, "disable_checkpoint_on_shutdown"},
        {"SET vesperline.tenant_id = 'other'", ExceptionType::PERMISSION, kLocked},
        {"RESET vesperline.tenant_id", ExceptionType::PERMISSION, kLocked},
        {"SET vesperline.tenant_id = NULL", ExceptionType::PERMISSION, kLocked},
        {"PRAGMA vesperline_tenant_id('other')", ExceptionType::PERMISSION,
         "Cannot modify tenant_id - it has already been set and locked for this connection"},
        {"SET vesperline.base_path = '/x'", ExceptionType::PERMISSION,
         "Cannot modify vesperline.base_path after tenant_id is set"},
        {"PRAGMA vesperline_base_path('/x')", ExceptionType::PERMISSION,
         "Cannot modify base_path after tenant_id is set"},
        {"SET GLOBAL vesperline.tenant_id = 'other'", ExceptionType::INVALID_INPUT,
         "vesperline.tenant_id can only be configured per session"},
        {"INSERT INTO metadata.main.t VALUES (1)", ExceptionType::PERMISSION,
         "Cannot modify data in system database \"metadata\""},
        {"UPDATE metadata.main.t SET i = 2", ExceptionType::PERMISSION,
         "Cannot modify data in system database \"metadata\""},
        {"DELETE FROM metadata.main.t", ExceptionType::PERMISSION,
         "Cannot modify data in system database \"metadata\""},
        {"MERGE INTO metadata.main.t USING (SELECT 1 AS i) s ON t.i = s.i WHEN NOT MATCHED THEN INSERT VALUES (s.i)",
         ExceptionType::PERMISSION, "Cannot modify data in system database \"metadata\""},
        {copy_sql_.c_str(), ExceptionType::PERMISSION, "Cannot modify data in system database \"metadata\""},
        {"INSERT INTO Shared_DB_Eu.main.t VALUES (1)", ExceptionType::PERMISSION,
         "Cannot modify data in system database \"Shared_DB_Eu\""},
        {"DELETE FROM Shared_DB_Eu.__VQ_uacme__main.t", ExceptionType::PERMISSION,
         "Cannot modify data in system database \"Shared_DB_Eu\""},
        {"UPDATE Shared_DB_Eu.__VQ_uacme__main.t SET i = 1", ExceptionType::PERMISSION,
         "Cannot modify data in system database \"Shared_DB_Eu\""},
        {"SELECT * FROM duckdb_tenant_metrics()", ExceptionType::PERMISSION,
         "Only admin can view tenant metrics (duckdb_tenant_metrics)"},
        // no object of a shared database is created, altered or dropped (acme's metadata.t is
        // metadata.__VQ_uacme__main.t, the plain connection's metadata.main.t)
        {"CREATE TABLE Shared_DB_Eu.evil(i INTEGER)", ExceptionType::PERMISSION, kSharedEu, true},
        {"CREATE TABLE Shared_DB_Eu.other.evil(i INTEGER)", ExceptionType::CATALOG,
         "Schema with name other does not exist!"},
        {"ALTER TABLE Shared_DB_Eu.t ADD COLUMN j INTEGER", ExceptionType::PERMISSION, kSharedEu, true},
        {"DROP TABLE Shared_DB_Eu.t", ExceptionType::PERMISSION, kSharedEu, true},
        {"DROP TABLE metadata.t", ExceptionType::PERMISSION, kSharedMetadata, true},
        {"ALTER TABLE metadata.t RENAME TO u", ExceptionType::PERMISSION, kSharedMetadata, true},
        {"COMMENT ON TABLE metadata.t IS 'x'", ExceptionType::PERMISSION, kSharedMetadata, true},
        {"CREATE INDEX evil_idx ON metadata.t(i)", ExceptionType::PERMISSION, kSharedMetadata, true},
        {"CREATE VIEW metadata.evil AS SELECT 1 AS i", ExceptionType::PERMISSION, kSharedMetadata, true},
        {"CREATE SEQUENCE metadata.evil", ExceptionType::PERMISSION, kSharedMetadata, true},
        {"CREATE MACRO metadata.evil(x) AS x", ExceptionType::PERMISSION, kSharedMetadata, true},
        {"CREATE TYPE metadata.evil AS ENUM ('a')", ExceptionType::PERMISSION, kSharedMetadata, true},
        {"CREATE SCHEMA metadata.evil", ExceptionType::PERMISSION, kSharedMetadata, true},
        {"DROP SCHEMA metadata.s CASCADE", ExceptionType::PERMISSION, kSharedMetadata, true},
        // a tenant's secrets never reach the host's secret directory
        {"CREATE PERSISTENT SECRET p (TYPE http, BEARER_TOKEN 'x')", ExceptionType::PERMISSION, kPersistent, true},
        {"CREATE SECRET p2 IN LOCAL_FILE (TYPE http, BEARER_TOKEN 'x')", ExceptionType::PERMISSION, kPersistent, true},
        // the index caches serve every connection of the process
        {"SELECT quarrix_cache_clear()", ExceptionType::PERMISSION, "Only admin can call quarrix_cache_clear", true},
        {"SELECT quarrix_cache_drop('/x')", ExceptionType::PERMISSION, "Only admin can call quarrix_cache_drop",
         true},
    };
  }

  // Gives the full refusal for a row. A bare name takes the global wording if the statement
  // contains GLOBAL in capitals or the name is one of those tested here, and the closed wording
  // otherwise. So "SET threads = 4" gives "Setting 'threads' cannot be changed globally by tenant
  // connections", and "SET secret_directory = '/tmp/s'" gives "Setting 'secret_directory' cannot
  // be modified by tenant connections".
  static std::string Expected(const Attack &attack) {
    std::string text = attack.message;
    // A space tells the two kinds of message apart, since no setting or function name in the table
    // contains one. A new full message must therefore have at least one space.
    if (text.find(' ') != std::string::npos) return text;  // a full message
    bool global = std::string(attack.sql).find("GLOBAL") != std::string::npos || text == "threads" ||
                  text == "memory_limit" || text.find("logging") != std::string::npos ||
                  text.find("checkpoint") != std::string::npos || text == "truncate_duckdb_logs";
    bool closed = text != "threads" && text != "memory_limit" && !global;
    return Format(closed ? kClosed : kGlobal, text);
  }

  // Members are destroyed in reverse order, so the connection goes first, then the database, and
  // the folder with its files last. The connection is built from db_ and must stay declared after
  // it.
  plat::testing::TempDir dir_;
  std::string csv_;
  mutable std::string copy_sql_;
  DuckDB db_{nullptr};
  Connection admin_{db_};
};

// Every row runs on a fresh connection of the same tenant, so no setting or failed statement
// carries over to the next row. Error type and whole message are both compared, because a
// statement that fails for another reason would not show that the rule works.
TEST_F(TenantAttack, TenantConnectionIsRefused) {
  for (auto &attack : Table()) {
    Connection con(db_);
    MakeTenant(con, "acme");
    auto outcome = Try(con, attack.sql);
    EXPECT_TRUE(outcome.failed) << attack.sql;
    EXPECT_EQ(outcome.type, attack.type) << attack.sql << ": " << outcome.message;
    EXPECT_EQ(outcome.message, Expected(attack)) << attack.sql;
  }
  // nothing reached the shared tables
  EXPECT_EQ(tenant_test::Scalar(admin_, "SELECT count(*) FROM metadata.main.t"), "0");
  // The INSERT, MERGE and COPY rows would each leave a row behind if they ran, either here or in
  // metadata.main.t, so both counts must still be zero after the whole table.
  EXPECT_EQ(tenant_test::Scalar(admin_, "SELECT count(*) FROM metadata.__VQ_uacme__main.t"), "0");
}

// Shows that the refusals belong to tenants and not to the statements themselves. Rows without
// plain_succeeds may fail here for reasons of their own, for example a missing file or a setting
// changed by an earlier row, so only the tenant's exact refusal counts as a failure.
TEST_F(TenantAttack, ConnectionWithoutTenantIsNotRefusedByTenantRules) {
  for (auto &attack : Table()) {
    // installing would reach for the network; the tenant table covers those statements
    if (std::string(attack.message) == kLoad) continue;
    Connection con(db_);
    // The transaction keeps the rows independent: DROP TABLE Shared_DB_Eu.t really succeeds here,
    // and without the rollback the later statements on the same objects would find nothing to work
    // on.
    if (attack.plain_succeeds) Exec(con, "BEGIN TRANSACTION");
    auto outcome = Try(con, attack.sql);
    // Type and text must both match to count as the tenant's refusal. A row that expects another
    // type, such as CATALOG or INVALID_INPUT, can therefore never fail this check.
    EXPECT_NE(outcome.type == ExceptionType::PERMISSION && outcome.message == Expected(attack), true)
        << attack.sql;
    if (attack.plain_succeeds) {
      EXPECT_FALSE(outcome.failed) << attack.sql << ": " << outcome.message;
      Exec(con, "ROLLBACK");
    }
  }
}

// The counterpart to the refusals: reading a shared database, writing to an attached one that is
// not shared, and working in the tenant's own schema must all succeed.
TEST_F(TenantAttack, ReadsAndOwnWritesStayOpen) {
  // in a database the admin attached, the tenant's names are its own schemas there
  Exec(admin_, "CREATE SCHEMA metadata2.__VQ_uacme__main");
  Exec(admin_, "CREATE TABLE metadata2.__VQ_uacme__main.t(i INTEGER)");
  Connection con(db_);
  MakeTenant(con, "acme");
  // The order matters from the third statement on, since the table named mine must exist before it
  // is filled and then updated.
  for (auto sql : {"SELECT * FROM metadata.main.t", "INSERT INTO metadata2.main.t VALUES (1)",
                   "CREATE TABLE mine(i INTEGER)", "INSERT INTO mine VALUES (1)", "UPDATE mine SET i = 2"}) {
    auto outcome = Try(con, sql);
    EXPECT_FALSE(outcome.failed) << sql << ": " << outcome.message;
  }
  // The insert named metadata2.main.t but landed in the tenant's schema: one row under the
  // physical name, none in the main schema that the admin sees.
  EXPECT_EQ(tenant_test::Scalar(admin_, "SELECT count(*) FROM metadata2.__VQ_uacme__main.t"), "1");
  EXPECT_EQ(tenant_test::Scalar(admin_, "SELECT count(*) FROM metadata2.main.t"), "0");
  // session settings remain the tenant's own
  Exec(con, "SET SESSION search_path = 'main'");
  // Profiling itself stays open to a tenant, while profile_output and profiling_output, which name
  // a file, are refused in the table above.
  Exec(con, "SET enable_profiling = 'no_output'");
}

// The statement is prepared while the connection has no tenant and run once it has one. A check
// made only while preparing would let it through, so the rule has to hold at execution too.
TEST_F(TenantAttack, PreparedSetBeforeTheIdIsRefusedWhenRun) {
  Connection con(db_);
  auto prepared = con.Prepare("SET allow_unsigned_extensions = true");
  ASSERT_FALSE(prepared->HasError()) << prepared->GetError();
  MakeTenant(con, "acme");
  auto result = prepared->Execute();
  ASSERT_TRUE(result->HasError());
  EXPECT_EQ(result->GetErrorObject().RawMessage(),
            "Setting 'allow_unsigned_extensions' cannot be modified by tenant connections");
}

TEST_F(TenantAttack, AssignAfterLockIsRefused) {
  Connection con(db_);
  MakeTenant(con, "acme");
  try {
    TenantContext::Assign(*con.context, "other", "/x");
    ADD_FAILURE();
  } catch (std::exception &ex) {
    EXPECT_EQ(ErrorData(ex).RawMessage(),
              "Cannot modify tenant_id - it has already been set and locked for this connection");
  }
  EXPECT_EQ(TenantContext::Get(*con.context).tenant_id, "acme");
}

// Physical names are built as __VQ_u, the id, two underscores and the name. Tenant acme__x with
// schema main would give __VQ_uacme__x__main, the same as acme with a schema x__main. Likewise
// acme_ with main and acme with _main both give __VQ_uacme___main. Ids differing only in letter
// case collide because the catalog compares names without regard to case.
TEST_F(TenantAttack, IdsThatWouldShareNamesAreRefused) {
  // This connection has to take its id first: the letter case rows are refused only because acme
  // is already in use.
  Connection acme(db_);
  MakeTenant(acme, "acme");
  const std::string collide =
      "vesperline.tenant_id must not contain \"__\" or end in \"_\" (tenant names would collide), got ";
  const std::string letter_case = "differs only in letter case from a tenant id in use";
  const std::pair<std::string, std::string> rows[] = {
      {"SET vesperline.tenant_id = 'acme__x'", collide + "'acme__x'"},
      {"SET vesperline.tenant_id = 'acme_'", collide + "'acme_'"},
      {"PRAGMA vesperline_tenant_id('acme__x')", collide + "'acme__x'"},
      {"SET vesperline.tenant_id = 'ACME'", "vesperline.tenant_id 'ACME' " + letter_case},
      {"PRAGMA vesperline_tenant_id('Acme')", "vesperline.tenant_id 'Acme' " + letter_case},
  };
  for (auto &row : rows) {
    // A new connection per row shows that the refused id left nothing behind, neither a half-set
    // id nor a lock that would stop a later valid assignment.
    Connection con(db_);
    auto outcome = Try(con, row.first);
    EXPECT_EQ(outcome.type, ExceptionType::INVALID_INPUT) << row.first;
    EXPECT_EQ(outcome.message, row.second) << row.first;
    // the connection stays without a tenant and unlocked
    EXPECT_EQ(TenantContext::Get(*con.context).tenant_id, "") << row.first;
    EXPECT_FALSE(TenantContext::Get(*con.context).locked) << row.first;
  }
  Connection assigned(db_);
  // The direct assignment applies the letter case rule as well, with yet another spelling of acme.
  EXPECT_THROW(TenantContext::Assign(*assigned.context, "aCME", ""), InvalidInputException);
  EXPECT_EQ(TenantContext::Get(*assigned.context).tenant_id, "");

  // the usual behaviour: ids that differ otherwise are tenants of their own, whose names acme does not reach
  Connection other(db_);
  // A single underscore inside an id is allowed. The table below lands in __VQ_uacme_x__main, with
  // one underscore after acme where acme's own names have two.
  MakeTenant(other, "acme_x");
  Exec(other, "CREATE TABLE xsecret(i INTEGER)");
  // The first two names try to rebuild the other tenant's schema from acme's side. They become
  // __VQ_uacme__x__main and __VQ_uacme___x__main, and neither equals __VQ_uacme_x__main. The third
  // looks in acme's own schemas.
  for (auto sql : {"SELECT * FROM x__main.xsecret", "SELECT * FROM _x__main.xsecret", "SELECT * FROM xsecret"}) {
    auto outcome = Try(acme, sql);
    EXPECT_EQ(outcome.type, ExceptionType::CATALOG) << sql << ": " << outcome.message;
  }
  // Confirms that the table exists under the expected schema, so the catalog errors above come
  // from the naming and not from a table that was never created.
  EXPECT_EQ(tenant_test::Scalar(admin_, "SELECT count(*) FROM duckdb_tables() WHERE table_name = 'xsecret' AND "
                                        "schema_name = '__VQ_uacme_x__main'"),
            "1");
}

// Names a tenant is shown in messages, hints and the database listing: its own, without the prefix.
TEST_F(TenantAttack, HintsAndSizesShowOwnNames) {
  Connection acme(db_);
  MakeTenant(acme, "acme");
  for (auto sql : {"CREATE SCHEMA sales", "CREATE TABLE sales.orders(i INTEGER)", "ATTACH ':memory:' AS mydb",
                   "CREATE TABLE mydb.tbl(i INTEGER)"}) {
    Exec(acme, sql);
  }
  // Expected texts are only the start of a message, since more text may follow them. An empty text
  // matches everything and leaves the plain outcome unchecked.
  struct Row {
    const char *sql;
    const char *tenant;  // the start of acme's message
    const char *plain;   // the start of the same statement's message without a tenant
  };
  // The last row passes a name that already carries acme's prefix: it is not prefixed a second
  // time, so it meets the existing schema, and the message shows the short name.
  const Row rows[] = {
      {"SELECT * FROM orders", "Table with name orders does not exist!\nDid you mean \"sales.orders\"?",
       "Table with name orders does not exist!\nDid you mean \"__VQ_uacme__sales.orders\"?"},
      {"SELECT * FROM tbl", "Table with name tbl does not exist!\nDid you mean \"mydb.tbl\"?",
       "Table with name tbl does not exist!\nDid you mean \"__VQ_uacme__mydb.tbl\"?"},
      {"CREATE TABLE nosuch.t(i INTEGER)", "Schema with name nosuch does not exist!",
       "Schema with name nosuch does not exist!"},
      {"DROP SCHEMA nosuch", "Schema with name nosuch does not exist!", "Schema with name nosuch does not exist!"},
      {"CREATE SCHEMA sales", "Schema with name \"sales\" already exists!", ""},
      {"CREATE SCHEMA __VQ_uacme__sales", "Schema with name \"sales\" already exists!", ""},
  };
  Connection plain(db_);
  for (auto &row : rows) {
    auto outcome = Try(acme, row.sql);
    EXPECT_EQ(outcome.message.substr(0, std::string(row.tenant).size()), row.tenant) << row.sql;
    // The comparison above covers only the start of the message, so this searches all of it,
    // including any further suggestions, for a physical name.
    EXPECT_EQ(outcome.message.find("__VQ_"), std::string::npos) << row.sql << ": " << outcome.message;
    auto usual = Try(plain, row.sql);
    EXPECT_EQ(usual.message.substr(0, std::string(row.plain).size()), row.plain) << row.sql;
  }
  const char *names = "SELECT string_agg(database_name, ',' ORDER BY database_name) FROM pragma_database_size()";
  // metadata2 is neither shared nor another tenant's
  EXPECT_EQ(tenant_test::Scalar(acme, names), "memory,metadata2,mydb");
  // The plain connection sees everything, with acme's database under its physical name. The sort
  // is by byte value, which puts the capital S before the underscore and both before the small
  // letters.
  EXPECT_EQ(tenant_test::Scalar(plain, names), "Shared_DB_Eu,__VQ_uacme__mydb,memory,metadata,metadata2");
}

// File listings of a tenant name its files from its base path on.
TEST_F(TenantAttack, FileListingsAreRelativeToTheBasePath) {
  // The base path is the fixture's folder, so rows.csv from SetUp is already beneath it.
  const std::string base = dir_.path().string();
  Exec(admin_, "COPY (SELECT 1 AS i) TO '" + base + "/p.parquet'");
  Connection acme(db_);
  // The id and the base path are given together, because the base path can no longer be changed
  // once the id is set.
  TenantContext::Assign(*acme.context, "acme", base);
  Connection plain(db_);
  // acme's query names files under its base; the plain query names the same files by their physical paths
  auto path = [&](const std::string &name) { return base + "/" + name; };
  // In SQL a doubled quote stands for one, so the pattern captures what lies between the quotes
  // after read_csv( in the suggested query. The file argument is appended in the row, which
  // completes the sniff_csv call.
  const std::string prompt_path = "SELECT regexp_extract(Prompt, 'read_csv\\(''([^'']*)''', 1) FROM sniff_csv";
  // The fields are strings that own their text, because the rows are concatenated at run time and
  // pointers into those temporaries would dangle.
  struct Row {
    std::string tenant;
    std::string plain;
    std::string shown;  // what acme is shown; the plain connection gets the base path in front
  };
  const Row rows[] = {
      {"SELECT file FROM glob('*.csv')", "SELECT file FROM glob('" + path("*.csv") + "')", "/rows.csv"},
      {"SELECT file FROM glob('/*.csv')", "SELECT file FROM glob('" + path("*.csv") + "')", "/rows.csv"},
      {"SELECT filename FROM read_text('rows.csv')", "SELECT filename FROM read_text('" + path("rows.csv") + "')",
       "/rows.csv"},
      {"SELECT filename FROM read_blob('*.csv')", "SELECT filename FROM read_blob('" + path("*.csv") + "')",
       "/rows.csv"},
      {"SELECT DISTINCT file_name FROM parquet_metadata('p.parquet')",
       "SELECT DISTINCT file_name FROM parquet_metadata('" + path("p.parquet") + "')", "/p.parquet"},
      {"SELECT DISTINCT file_name FROM parquet_schema('p.parquet')",
       "SELECT DISTINCT file_name FROM parquet_schema('" + path("p.parquet") + "')", "/p.parquet"},
      {"SELECT file_name FROM parquet_file_metadata('p.parquet')",
       "SELECT file_name FROM parquet_file_metadata('" + path("p.parquet") + "')", "/p.parquet"},
      {prompt_path + "('rows.csv')", prompt_path + "('" + path("rows.csv") + "')", "/rows.csv"},
  };
  for (auto &row : rows) {
    // Each listing is checked from both sides: acme sees /rows.csv where the plain connection sees
    // the base path followed by /rows.csv. This shows that both read the same file and that only
    // the displayed name differs.
    EXPECT_EQ(tenant_test::Scalar(acme, row.tenant), row.shown) << row.tenant;
    EXPECT_EQ(tenant_test::Scalar(plain, row.plain), base + row.shown) << row.plain;
  }
}

// Secrets of one tenant stay invisible to every other tenant.
class TenantSecrets : public ::testing::Test {
 protected:
  // Joins the visible names in sorted order. The aggregate over no rows is NULL, which becomes an
  // empty string here, so a connection that sees no secrets can be compared like the others.
  static std::string Names(Connection &con) {
    auto result = Exec(con, "SELECT string_agg(name, ',' ORDER BY name) FROM duckdb_secrets()");
    auto value = result->GetValue(0, 0);
    return value.IsNull() ? "" : value.ToString();
  }
  // Returns the name of the secret chosen for a path, or an empty string when none applies.
  static std::string Which(Connection &con, const std::string &path) {
    auto result = Exec(con, "SELECT name FROM which_secret('" + path + "', 'http')");
    return result->RowCount() == 0 ? "" : result->GetValue(0, 0).ToString();
  }
  // Asks the secret manager directly instead of through SQL. The lookup needs an active
  // transaction, and the connection's context is put into it so that the lookup is made for that
  // connection. Only a flag leaves the callback, not the entry itself.
  static bool HasByName(Connection &con, const std::string &name) {
    bool found = false;
    con.context->RunFunctionInTransaction([&]() {
      auto transaction = CatalogTransaction::GetSystemCatalogTransaction(*con.context);
      transaction.context = con.context.get();
      found = SecretManager::Get(*con.context).GetSecretByName(transaction, name) != nullptr;
    });
    return found;
  }

  DuckDB db_{nullptr};
  Connection admin_{db_};
};

// Follows one shared and one tenant secret through listing, path lookup, lookup by name and
// dropping, each time from the owner, another tenant and the admin. The drops come last because
// the earlier checks need both secrets.
TEST_F(TenantSecrets, CreateListLookUpAndDropAcrossTenants) {
  Connection acme(db_);
  Connection other(db_);
  MakeTenant(acme, "acme");
  MakeTenant(other, "other");
  Exec(admin_, "CREATE SECRET shared1 (TYPE http, BEARER_TOKEN 'shared', SCOPE 'http://bucket')");
  Exec(acme, "CREATE SECRET s3key (TYPE http, BEARER_TOKEN 'mine', SCOPE 'http://bucket/acme')");

  EXPECT_EQ(Names(acme), "s3key,shared1");
  // The admin's listing shows the physical name, which sorts first because an underscore comes
  // before small letters.
  EXPECT_EQ(Names(admin_), "__VQ_uacme__s3key,shared1");
  EXPECT_EQ(Names(other), "shared1");

  EXPECT_EQ(Which(acme, "http://bucket/acme/file"), "s3key");  // shown without the prefix
  // the closer-scoped secret of acme does not hide the shared one from the others
  EXPECT_EQ(Which(other, "http://bucket/acme/file"), "shared1");
  // Listing and choosing differ for the admin: the listing includes acme's secret, but the lookup
  // by path passes over it and picks the shared one.
  EXPECT_EQ(Which(admin_, "http://bucket/acme/file"), "shared1");

  EXPECT_TRUE(HasByName(acme, "s3key"));
  // The owner can use either the short or the physical name. The other tenant gets nothing for
  // either, so knowing the prefix does not help it.
  EXPECT_TRUE(HasByName(acme, "__VQ_uacme__s3key"));
  EXPECT_TRUE(HasByName(other, "shared1"));
  EXPECT_FALSE(HasByName(other, "s3key"));
  EXPECT_FALSE(HasByName(other, "__VQ_uacme__s3key"));

  // The shared secret is among these too: a tenant can see and use it but not drop it. All three
  // attempts report a non-existent secret, so the message does not reveal which names are taken.
  for (auto sql : {"DROP SECRET s3key", "DROP SECRET __VQ_uacme__s3key", "DROP SECRET shared1"}) {
    auto outcome = Try(other, sql);
    EXPECT_TRUE(outcome.failed) << sql;
    EXPECT_NE(outcome.message.find("Failed to remove non-existent secret"), std::string::npos) << outcome.message;
  }
  // Checked from the admin's side, since the other tenant's view could not show whether acme's
  // secret was still there.
  EXPECT_EQ(Names(admin_), "__VQ_uacme__s3key,shared1");
  Exec(acme, "DROP SECRET s3key");
  EXPECT_EQ(Names(admin_), "shared1");
}

// The two secrets can exist together because acme's is stored under a prefixed name. A lookup of
// the short name must prefer the tenant's own secret over the shared one.
TEST_F(TenantSecrets, OwnSecretHidesSharedOfSameName) {
  Connection acme(db_);
  MakeTenant(acme, "acme");
  Exec(admin_, "CREATE SECRET s3key (TYPE http, BEARER_TOKEN 'shared')");
  Exec(acme, "CREATE SECRET s3key (TYPE http, BEARER_TOKEN 'mine')");
  std::string found;
  acme.context->RunFunctionInTransaction([&]() {
    auto transaction = CatalogTransaction::GetSystemCatalogTransaction(*acme.context);
    transaction.context = acme.context.get();
    auto entry = SecretManager::Get(*acme.context).GetSecretByName(transaction, "s3key");
    // A failed assertion leaves only the callback, not the test. The name then stays empty and the
    // comparison below fails as well.
    ASSERT_TRUE(entry);
    found = entry->secret->GetName();
  });
  EXPECT_EQ(found, "__VQ_uacme__s3key");
}

TEST_F(TenantSecrets, ListedScopesLoseTenantPrefixes) {
  Connection acme(db_);
  MakeTenant(acme, "acme");
  // The scope is stored with the physical database name. The listing turns it into md:mydb, and a
  // lookup of md:mydb can still match because it is also tried as md:__VQ_uacme__mydb.
  Exec(acme, "CREATE SECRET md (TYPE http, BEARER_TOKEN 't', SCOPE 'md:__VQ_uacme__mydb')");
  EXPECT_EQ(tenant_test::Scalar(acme, "SELECT scope[1] FROM duckdb_secrets() WHERE name = 'md'"), "md:mydb");
  // a single-colon path is also tried with the tenant's prefix
  EXPECT_EQ(Which(acme, "md:mydb"), "md");
}

}  // namespace
}  // namespace duckdb
