// Naming rules of tenant-private objects.

#include <gtest/gtest.h>

#include "database/tenant/tenant_names.hpp"
#include "duckdb.hpp"
#include "tenant_test_support.hpp"

namespace duckdb {
namespace {

// Pins how a tenant id becomes the prefix `__VQ_u<id>__` and how names are matched against it,
// stripped of it and mapped with it. The first tests work on plain TenantContext values and string
// functions and need no database. The last one opens an in-memory database with two connections,
// of which one gets a tenant, because the mapping functions take the tenant from the connection's
// context. The helper writes tenant_id directly and so bypasses the checks of SetTenantId, which
// means it suits only ids already known to be valid.
TenantContext Tenant(const std::string &id) {
  TenantContext tenant;
  tenant.tenant_id = id;
  return tenant;
}

TEST(TenantNames, IdRules) {
  const char *kCollide =
      "vesperline.tenant_id must not contain \"__\" or end in \"_\" (tenant names would collide), got ";
  TenantContext tenant;
  // 128 characters is the longest id accepted. The 129 in the table below is the first length
  // refused, so the two together fix the boundary.
  tenant.SetTenantId(std::string(128, 'a'));
  EXPECT_EQ(tenant.tenant_id.size(), 128u);

  struct Case {
    std::string id;
    std::string message;
  } cases[] = {
      {std::string(129, 'a'), "vesperline.tenant_id exceeds maximum length of 128 characters"},
      {"acme-1", "vesperline.tenant_id must contain only alphanumeric characters or underscores, got 'acme-1'"},
      {"acm\xc3\xa9", "vesperline.tenant_id must contain only alphanumeric characters or underscores, got 'acm\xc3\xa9'"},
      // acme's schema x__main would be stored as acme__x's main, acme's _main as acme_'s main
      {"acme__x", kCollide + std::string("'acme__x'")},
      {"acme_", kCollide + std::string("'acme_'")},
      {"_", kCollide + std::string("'_'")},
  };
  for (auto &c : cases) {
    // Each case gets its own context, so the emptiness check after the catch proves that a refused
    // id leaves nothing behind.
    TenantContext fresh;
    try {
      fresh.SetTenantId(c.id);
      ADD_FAILURE() << "accepted " << c.id;
    } catch (std::exception &ex) {
      ErrorData error(ex);
      EXPECT_EQ(error.Type(), ExceptionType::INVALID_INPUT);
      EXPECT_EQ(error.RawMessage(), c.message);
    }
    EXPECT_TRUE(fresh.tenant_id.empty());
  }

  TenantContext leading;
  // A leading underscore is allowed, as only a double or a trailing one is refused: `__VQ_u` +
  // `_a_1` + `__` gives `__VQ_u_a_1__`.
  leading.SetTenantId("_a_1");
  EXPECT_EQ(leading.GetSchemaPrefix(), "__VQ_u_a_1__");

  TenantContext mixed;
  mixed.SetTenantId("Acme_1");
  EXPECT_EQ(mixed.GetSchemaPrefix(), "__VQ_uAcme_1__");
  // Once locked, the context keeps its id: a later SetTenantId throws and must not have changed
  // the value before throwing.
  mixed.Lock();
  EXPECT_THROW(mixed.SetTenantId("other"), PermissionException);
  EXPECT_EQ(mixed.tenant_id, "Acme_1");
}

TEST(TenantNames, PatternOwnAndDisplay) {
  // "pattern" means some tenant's prefix occurs anywhere in the name, "own" that acme's does, both
  // in any letter case. "display" drops only acme's prefix, and only if text follows it, so a bare
  // `__VQ_uacme__` stays whole. An empty id, or one with a hyphen, forms no prefix.
  struct Case {
    std::string name;
    bool pattern;
    bool own;
    std::string display;
  } cases[] = {
      {"__VQ_uacme__main", true, true, "main"},
      {"__vq_uACME__main", true, true, "main"},
      {"__VQ_uacmex__main", true, false, "__VQ_uacmex__main"},
      {"__VQ_uother__main", true, false, "__VQ_uother__main"},
      {"main", false, false, "main"},
      {"mydb.__VQ_uacme__sales", true, true, "mydb.sales"},
      {"__VQ_uacme__", true, true, "__VQ_uacme__"},
      {"x.__Vq_U_a_1__y", true, false, "x.__Vq_U_a_1__y"},
      {"__VQ_u__x", false, false, "__VQ_u__x"},
      {"__VQ_uac-me__x", false, false, "__VQ_uac-me__x"},
      // a failing candidate is skipped and the search goes on
      {"__vq_u-x __VQ_uacme__t", true, true, "__vq_u-x t"},
      {"", false, false, ""},
  };
  auto acme = Tenant("acme");
  for (auto &c : cases) {
    EXPECT_EQ(HasTenantPrefixPattern(c.name), c.pattern) << c.name;
    EXPECT_EQ(acme.IsOwnName(c.name), c.own) << c.name;
    EXPECT_EQ(acme.ToDisplayName(c.name), c.display) << c.name;
  }
  EXPECT_FALSE(TenantContext().IsOwnName("__VQ_uacme__main"));
  EXPECT_EQ(acme.QualifyName("sales"), "__VQ_uacme__sales");
  // An empty name stays empty; a bare prefix would turn "no name given" into a name.
  EXPECT_EQ(acme.QualifyName(""), "");
  EXPECT_EQ(TenantContext().QualifyName("sales"), "sales");
}

TEST(TenantNames, StripPrefixes) {
  // Stripping needs no tenant and removes any owner's prefix, but it is stricter than the matching
  // above: `__vq_` in lower case stays, and so does an id with an underscore such as `team_a`. In
  // the last row, taking out `__VQ_ub__` leaves `__VQ_ua__z`, which a further pass reduces to `z`.
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"s3://__VQ_uacme__bucket", "s3://bucket"},
      {"s3://__vq_uacme__bucket", "s3://__vq_uacme__bucket"},
      {"s3://__VQ_uteam_a__b", "s3://__VQ_uteam_a__b"},
      {"__VQ_ua__x/__VQ_ub__y", "x/y"},
      // removing the inner prefix joins an outer one, which is removed as well
      {"__VQ___VQ_ub__ua__z", "z"},
  };
  for (auto &c : cases) {
    EXPECT_EQ(StripTenantPrefixes(c.in), c.out) << c.in;
  }
}

TEST(TenantNames, SharedDatabases) {
  auto acme = Tenant("acme");
  // `shared_db_` and `__ducklake_metadata_` count as beginnings, even with nothing after them,
  // while `metadata` must be the whole name. Letter case is ignored.
  for (auto name : {"SHARED_DB_eu", "Metadata", "__ducklake_metadata_x", "shared_db_"}) {
    EXPECT_TRUE(acme.IsSharedDatabase(name)) << name;
  }
  for (auto name : {"metadata2", "shared_db", "", "memory"}) {
    EXPECT_FALSE(acme.IsSharedDatabase(name)) << name;
  }
}

TEST(TenantNames, MappingOnConnections) {
  DuckDB db(nullptr);
  Connection admin(db);
  Connection con(db);
  tenant_test::MakeTenant(con, "acme");
  auto &context = *con.context;

  EXPECT_EQ(MapTenantCatalogName(context, "memory"), "memory");
  EXPECT_EQ(MapTenantCatalogName(context, ""), "");
  EXPECT_EQ(MapTenantCatalogName(context, "metadata"), "metadata");
  EXPECT_EQ(MapTenantCatalogName(context, "shared_db_x"), "shared_db_x");
  EXPECT_EQ(MapTenantCatalogName(context, "mydb"), "__VQ_uacme__mydb");
  try {
    // Another tenant's prefix is answered as a missing catalog, not as a forbidden one.
    MapTenantCatalogName(context, "__VQ_uother__db");
    ADD_FAILURE();
  } catch (std::exception &ex) {
    EXPECT_EQ(ErrorData(ex).RawMessage(), "Catalog \"__VQ_uother__db\" does not exist!");
  }

  // system schemas live in the system database, which maps no name: elsewhere these names are ordinary
  EXPECT_EQ(MapTenantSchemaName(context, "pg_catalog"), "__VQ_uacme__pg_catalog");
  EXPECT_EQ(MapTenantSchemaName(context, "INFORMATION_SCHEMA"), "__VQ_uacme__INFORMATION_SCHEMA");
  EXPECT_EQ(MapTenantSchemaName(context, "sales"), "__VQ_uacme__sales");
  // Unlike a catalog name, a schema name with a foreign prefix is not refused here: acme's prefix
  // goes in front of it, so the result still lies among acme's own schemas.
  EXPECT_EQ(MapTenantSchemaName(context, "__VQ_uother__x"), "__VQ_uacme____VQ_uother__x");

  EXPECT_NO_THROW(CheckReservedSchemaName(context, "__VQ_uacme__x"));
  // The first name is refused for how it begins, in any letter case, though it holds no complete
  // prefix. The second is refused for the complete `__vq_ub__` in its middle.
  struct Case {
    std::string name;
    std::string message;
  } refused[] = {
      {"__vq_stuff", "Schema name \"__vq_stuff\" uses reserved prefix '__VQ_'"},
      {"x__vq_ub__y", "Schema name \"x__vq_ub__y\" is reserved (matches tenant prefix pattern)"},
  };
  for (auto &c : refused) {
    try {
      CheckReservedSchemaName(context, c.name);
      ADD_FAILURE() << c.name;
    } catch (std::exception &ex) {
      EXPECT_EQ(ErrorData(ex).RawMessage(), c.message);
    }
  }

  // without a tenant every mapping returns its input
  auto &plain = *admin.context;
  EXPECT_EQ(MapTenantCatalogName(plain, "__VQ_uother__db"), "__VQ_uother__db");
  EXPECT_EQ(MapTenantSchemaName(plain, "sales"), "sales");
  EXPECT_NO_THROW(CheckReservedSchemaName(plain, "__vq_stuff"));
}

}  // namespace
}  // namespace duckdb
