// ATTACH ... (TYPE quarrix): a catalog whose schema "main" holds the index as a table (under "main"
// and under the database's name), planned INSERTs into it, and the storage-extension callbacks.
#pragma once

#include "database/quarrix_extension/sql_paths.hpp"

#include "duckdb/catalog/catalog_entry/table_catalog_entry.hpp"
#include "duckdb/catalog/default/default_generator.hpp"
#include "duckdb/catalog/duck_catalog.hpp"
#include "duckdb/storage/storage_extension.hpp"

#include <string>
#include <vector>

namespace duckdb {

class QuarrixStorageExtensionInfo;

unique_ptr<Catalog> QuarrixAttach(optional_ptr<StorageExtensionInfo> storage_info, ClientContext &context,
                                  AttachedDatabase &db, const string &name, AttachInfo &info, AttachOptions &options);
unique_ptr<TransactionManager> QuarrixCreateTransactionManager(optional_ptr<StorageExtensionInfo> storage_info,
                                                               AttachedDatabase &db, Catalog &catalog);

//! The attached database's catalog: DuckDB's in-memory catalog whose schema "main" shows the index.
class QuarrixCatalog : public DuckCatalog {
public:
	QuarrixCatalog(AttachedDatabase &db, std::string name, SqlPath location,
	               optional_ptr<QuarrixStorageExtensionInfo> info);
	~QuarrixCatalog() override;

	PhysicalOperator &PlanInsert(ClientContext &context, PhysicalPlanGenerator &planner, LogicalInsert &op,
	                             optional_ptr<PhysicalOperator> plan) override;
	//! An index table takes no DuckDB index: refused before DuckDB's index binder reaches for storage.
	unique_ptr<LogicalOperator> BindCreateIndex(Binder &binder, CreateStatement &stmt, TableCatalogEntry &table,
	                                            unique_ptr<LogicalOperator> plan) override;
	unique_ptr<LogicalOperator> BindAlterAddIndex(Binder &binder, TableCatalogEntry &table_entry,
	                                              unique_ptr<LogicalOperator> plan,
	                                              unique_ptr<CreateIndexInfo> create_info,
	                                              unique_ptr<AlterTableInfo> alter_info) override;
	//! DETACH: the name stops resolving to the index at once, even while a transaction still holds
	//! the database.
	void OnDetach(ClientContext &context) override;

	//! Makes this catalog the holder of its name in the attached-index map (once attached).
	void HoldName();

	//! the attached database's name
	std::string name;
	//! the index location as ATTACH named it, checked again at every use
	SqlPath location;
	//! the storage extension's shared object; null when it is of another class
	optional_ptr<QuarrixStorageExtensionInfo> info;

private:
	//! Gives up the name (only this catalog's holding) and drops the index from the client's cache; once.
	void Release();
	bool holds_name = false;
	bool released = false;
};

//! The two entries of schema "main": the index under "main" and under the attached name.
class QuarrixDefaultGenerator : public DefaultGenerator {
public:
	QuarrixDefaultGenerator(Catalog &catalog, SchemaCatalogEntry &schema, SqlPath location, std::string name,
	                        vector<string> text_fields);
	~QuarrixDefaultGenerator() override;

	using DefaultGenerator::CreateDefaultEntry;
	unique_ptr<CatalogEntry> CreateDefaultEntry(ClientContext &context, const string &entry_name) override;
	vector<string> GetDefaultEntries() override;

	SchemaCatalogEntry &schema;
	SqlPath location;
	//! the attached database's name as the catalog stores it (under a tenant's prefix for a tenant)
	std::string name;
	vector<string> text_fields;
	//! the database's name as the attaching connection wrote it: the name of the index table
	std::string table_name;
};

//! The index as a table: scanned by the index scan, written by the index insert.
class QuarrixTableEntry : public TableCatalogEntry {
public:
	QuarrixTableEntry(Catalog &catalog, SchemaCatalogEntry &schema, CreateTableInfo &info, SqlPath location,
	                  vector<string> text_fields);
	~QuarrixTableEntry() override;

	DataTable &GetStorage() override;
	unique_ptr<BaseStatistics> GetStatistics(ClientContext &context, column_t column_id) override;
	using TableCatalogEntry::GetScanFunction;
	TableFunction GetScanFunction(ClientContext &context, unique_ptr<FunctionData> &bind_data) override;
	TableStorageInfo GetStorageInfo(ClientContext &context) override;
	//! An index document has no row id: UPDATE, DELETE and MERGE, which bind one, are refused here.
	vector<column_t> GetRowIdColumns() const override;
	//! The columns are the index's fields: ALTER TABLE is refused.
	using TableCatalogEntry::AlterEntry;
	unique_ptr<CatalogEntry> AlterEntry(ClientContext &context, AlterInfo &info) override;
	//! The same index under the same name (COMMENT ON copies the entry and sets the comment).
	unique_ptr<CatalogEntry> Copy(ClientContext &context) const override;

	//! checked again by every scan and INSERT
	SqlPath location;
	vector<string> text_fields;
};

} // namespace duckdb
