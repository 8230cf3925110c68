// What the catalog system tables list to a tenant connection beyond the filtered schema lists.

#include "database/tenant/tenant_names.hpp"

#include "duckdb/common/string_util.hpp"
#include "duckdb/main/client_context.hpp"
#include "duckdb/main/tenant/tenant_hooks.hpp"

namespace duckdb {

bool TenantHidesDatabaseRow(ClientContext &context, const string &name) {
	auto &tenant = TenantContext::Get(context);
	if (!tenant.HasTenant()) {
		return false;
	}
	return tenant.IsSharedDatabase(name) || (HasTenantPrefixPattern(name) && !tenant.IsOwnName(name));
}

bool IsDuckLakeMetadataName(const string &name) {
	return StartsWithIgnoringCase(name, "__ducklake_metadata_");
}

} // namespace duckdb
