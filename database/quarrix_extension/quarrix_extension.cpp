#include "database/quarrix_extension/quarrix_extension.hpp"

#include "database/quarrix_extension/copy_format.hpp"
#include "database/quarrix_extension/index_scan.hpp"
#include "database/quarrix_extension/maintenance_functions.hpp"
#include "database/quarrix_extension/scan_limit.hpp"
#include "database/quarrix_extension/secret_types.hpp"
#include "database/quarrix_extension/storage_catalog.hpp"
#include "database/quarrix_extension/storage_extension_info.hpp"

#include "duckdb/main/config.hpp"
#include "duckdb/main/database.hpp"

namespace duckdb {

void LoadInternal(ExtensionLoader &loader, const char *(*version)(void)) {
	if (!version) {
		version = quarrix_version;
	}
	// 1: the index client is linked
	if (!version()) {
		throw InternalException("quarrix FFI linkage failed: quarrix_version() returned null");
	}
	// S3 credentials come from CREATE SECRET (TYPE s3|r2|gcs); no other extension offers the types here.
	RegisterObjectStoreSecretTypes(loader);
	// 2, 3: read_quarrix and quarrix_search
	RegisterQuarrixScanFunctions(loader);
	// read_quarrix's limit counts the rows that satisfy the whole WHERE clause
	RegisterQuarrixScanLimits(DBConfig::GetConfig(loader.GetDatabaseInstance()));
	// 4: COPY ... (FORMAT quarrix)
	loader.RegisterFunction(MakeQuarrixCopyFunction());
	// 5: ATTACH ... (TYPE quarrix), carrying the client's entry table
	auto storage = make_uniq<StorageExtension>();
	storage->attach = QuarrixAttach;
	storage->create_transaction_manager = QuarrixCreateTransactionManager;
	auto info = make_shared_ptr<QuarrixStorageExtensionInfo>();
	FillQuarrixFfiTable(info->ffi);
	storage->storage_info = std::move(info);
	DBConfig::GetConfig(loader.GetDatabaseInstance()).storage_extensions["quarrix"] = std::move(storage);
	// 6-9: clone without keys and the cache functions
	RegisterQuarrixMaintenanceFunctions(loader);
}

void QuarrixExtension::Load(ExtensionLoader &loader) {
	LoadInternal(loader);
}

std::string QuarrixExtension::Name() {
	return "quarrix";
}

std::string QuarrixExtension::Version() const {
	return "0.1.0";
}

//! Called by the engine's loading of linked extensions (a weak reference there).
void LoadLinkedQuarrixExtension(DuckDB &db) {
	db.LoadStaticExtension<QuarrixExtension>();
}

} // namespace duckdb

extern "C" {
DUCKDB_CPP_EXTENSION_ENTRY(quarrix, loader) {
	duckdb::LoadInternal(loader);
}
}
