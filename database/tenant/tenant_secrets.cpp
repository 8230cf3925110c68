// Tenant names of secrets in the database's shared secret manager.

#include "database/tenant/tenant_names.hpp"

#include "duckdb/catalog/catalog_transaction.hpp"
#include "duckdb/common/exception.hpp"
#include "duckdb/common/string_util.hpp"
#include "duckdb/main/client_context.hpp"
#include "duckdb/main/secret/secret.hpp"
#include "duckdb/main/secret/secret_manager.hpp"
#include "duckdb/main/tenant/tenant_hooks.hpp"

namespace duckdb {

namespace {

// The tenant of the transaction's connection, when it has one.
TenantContext *ConnectionTenant(CatalogTransaction &transaction) {
	if (!transaction.context) {
		return nullptr;
	}
	auto &tenant = TenantContext::Get(*transaction.context);
	return tenant.HasTenant() ? &tenant : nullptr;
}

// The connection's tenant, else the tenant whose query runs on this thread.
TenantContext *ActingTenant(optional_ptr<CatalogTransaction> transaction, optional_ptr<DatabaseInstance> db) {
	if (transaction) {
		if (auto tenant = ConnectionTenant(*transaction)) {
			return tenant;
		}
		if (!db) {
			db = transaction->db;
		}
	}
	if (db) {
		auto tenant = TenantThreadGuard::CurrentTenant(*db);
		if (tenant && tenant->HasTenant()) {
			return tenant;
		}
	}
	return nullptr;
}

bool IsOwnSecretName(const TenantContext &tenant, const string &name) {
	return StringUtil::StartsWith(StringUtil::Lower(name), StringUtil::Lower(tenant.GetSchemaPrefix()));
}

// Secret entries hold their own clone of the secret, so renaming one changes no stored secret.
BaseSecret &Mutable(const SecretEntry &entry) {
	return const_cast<BaseSecret &>(*entry.secret);
}

void RedactEveryValue(BaseSecret &secret) {
	auto key_value = dynamic_cast<KeyValueSecret *>(&secret);
	if (!key_value) {
		return;
	}
	for (auto &entry : key_value->secret_map) {
		key_value->redact_keys.insert(entry.first);
	}
}

} // namespace

void TenantOnRegisterSecret(CatalogTransaction &transaction, BaseSecret &secret) {
	// Providers other than "config" fill a secret from the process environment or the host's files
	// (environment variables, credential chains, configuration files): what they read is not the tenant's.
	if (ActingTenant(&transaction, nullptr) && !StringUtil::CIEquals(secret.GetProvider(), "config")) {
		throw PermissionException("Secret provider \"%s\" is not allowed for tenant connections; give the secret's "
		                          "values with PROVIDER config",
		                          secret.GetProvider());
	}
	auto tenant = ConnectionTenant(transaction);
	auto &name = secret.GetName();
	if (tenant && !name.empty() && !tenant->IsOwnName(name)) {
		secret.SetName(tenant->QualifyName(name));
	}
}

// A persistent storage writes into the host's secret directory, outside every tenant's base path and
// read back by every later process: a tenant's secrets live only as long as the database instance.
void TenantCheckSecretStorage(CatalogTransaction &transaction, bool persistent) {
	if (persistent && ActingTenant(&transaction, nullptr)) {
		throw PermissionException("Persistent secrets are not allowed for tenant connections; create a temporary "
		                          "secret instead");
	}
}

string TenantSecretDropName(CatalogTransaction &transaction, const string &name) {
	auto tenant = ConnectionTenant(transaction);
	if (tenant && !name.empty() && !tenant->IsOwnName(name)) {
		return tenant->QualifyName(name);
	}
	return name;
}

bool TenantSecretLookupName(CatalogTransaction &transaction, optional_ptr<DatabaseInstance> db, const string &name,
                            string &lookup_name) {
	lookup_name = name;
	auto tenant = ActingTenant(&transaction, db);
	if (!tenant) {
		return true;
	}
	if (HasTenantPrefixPattern(name) && !StartsWithIgnoringCase(name, tenant->GetSchemaPrefix())) {
		return false;
	}
	if (!name.empty() && !tenant->IsOwnName(name)) {
		lookup_name = tenant->QualifyName(name);
	}
	return true;
}

vector<string> TenantSecretLookupPaths(CatalogTransaction &transaction, optional_ptr<DatabaseInstance> db,
                                       const string &path) {
	vector<string> paths {path};
	auto tenant = ActingTenant(&transaction, db);
	if (!tenant) {
		return paths;
	}
	auto colon = path.find(':');
	if (colon != string::npos && path.compare(colon, 3, "://") != 0) {
		paths.push_back(path.substr(0, colon + 1) + tenant->GetSchemaPrefix() + path.substr(colon + 1));
	}
	return paths;
}

bool TenantSecretUsable(optional_ptr<CatalogTransaction> transaction, optional_ptr<DatabaseInstance> db,
                        const string &secret_name) {
	if (!HasTenantPrefixPattern(secret_name)) {
		return true;
	}
	auto tenant = ActingTenant(transaction, db);
	return tenant && IsOwnSecretName(*tenant, secret_name);
}

void TenantFilterSecretList(CatalogTransaction &transaction, optional_ptr<DatabaseInstance> db,
                            vector<SecretEntry> &secrets) {
	auto tenant = ActingTenant(&transaction, db);
	if (!tenant) {
		return;
	}
	vector<SecretEntry> visible;
	for (auto &entry : secrets) {
		auto &name = entry.secret->GetName();
		if (!HasTenantPrefixPattern(name)) {
			// the admin's secrets serve the tenant's requests, but their values are not the tenant's to read
			visible.push_back(entry);
			RedactEveryValue(Mutable(visible.back()));
		} else if (IsOwnSecretName(*tenant, name)) {
			visible.push_back(entry);
			Mutable(visible.back()).SetName(tenant->ToDisplayName(name));
		}
	}
	secrets = std::move(visible);
}

void TenantStripSecretScopes(vector<SecretEntry> &secrets) {
	for (auto &entry : secrets) {
		if (!entry.secret) {
			continue;
		}
		auto scope = entry.secret->GetScope();
		bool changed = false;
		for (auto &path : scope) {
			auto stripped = StripTenantPrefixes(path);
			if (stripped != path) {
				path = std::move(stripped);
				changed = true;
			}
		}
		if (changed) {
			Mutable(entry).SetScope(std::move(scope));
		}
	}
}

} // namespace duckdb
