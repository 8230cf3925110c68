// Tenants read shared databases but never change them: neither their table data nor their objects.

#include "database/tenant/tenant_names.hpp"

#include "duckdb/catalog/catalog.hpp"
#include "duckdb/common/exception.hpp"
#include "duckdb/main/client_context.hpp"
#include "duckdb/main/tenant/tenant_hooks.hpp"

namespace duckdb {

void TenantCheckSharedWrite(ClientContext &context, Catalog &catalog) {
	auto &tenant = TenantContext::Get(context);
	if (!tenant.HasTenant()) {
		return;
	}
	auto &name = catalog.GetName();
	if (tenant.IsSharedDatabase(name)) {
		throw PermissionException("Cannot modify data in system database \"%s\"", name);
	}
}

void CheckTenantSharedChange(ClientContext &context, const string &database) {
	auto &tenant = TenantContext::Get(context);
	if (tenant.HasTenant() && tenant.IsSharedDatabase(database)) {
		throw PermissionException("Cannot modify system database \"%s\"", database);
	}
}

} // namespace duckdb
