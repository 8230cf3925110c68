#include "database/quarrix_extension/storage_catalog.hpp"

#include "database/quarrix_extension/client_call.hpp"
#include "database/quarrix_extension/index_insert.hpp"
#include "database/quarrix_extension/index_scan.hpp"
#include "database/quarrix_extension/s3_config.hpp"
#include "database/quarrix_extension/sql_paths.hpp"
#include "database/quarrix_extension/storage_extension_info.hpp"

#include "duckdb/catalog/catalog_entry/duck_schema_entry.hpp"
#include "duckdb/catalog/catalog_entry/view_catalog_entry.hpp"
#include "duckdb/catalog/catalog_set.hpp"
#include "duckdb/common/exception.hpp"
#include "duckdb/common/string_util.hpp"
#include "duckdb/execution/physical_plan_generator.hpp"
#include "duckdb/function/table/arrow.hpp"
#include "duckdb/main/attached_database.hpp"
#include "duckdb/main/config.hpp"
#include "duckdb/main/tenant/tenant_context.hpp"
#include "duckdb/parser/parsed_data/alter_table_info.hpp"
#include "duckdb/parser/parsed_data/attach_info.hpp"
#include "duckdb/parser/parsed_data/create_index_info.hpp"
#include "duckdb/parser/parsed_data/create_table_info.hpp"
#include "duckdb/parser/parsed_data/create_view_info.hpp"
#include "duckdb/planner/operator/logical_insert.hpp"
#include "duckdb/storage/table_storage_info.hpp"
#include "duckdb/transaction/duck_transaction_manager.hpp"

#include <algorithm>

namespace duckdb {

namespace {

constexpr const char *kMainEntry = "main";

bool IsS3Location(const std::string &path) {
	return StringUtil::StartsWith(path, "s3://");
}

//! `text` as an SQL string literal: single quotes, an embedded quote doubled.
std::string SqlStringLiteral(const std::string &text) {
	std::string out = "'";
	for (char c : text) {
		if (c == '\'') {
			out += "''";
		} else {
			out += c;
		}
	}
	out += "'";
	return out;
}

//! The Arrow schema of the index; false when the location is refused for this use or the client cannot
//! read it (the error is dropped: the view that stands in raises it where the index is read).
bool TryReadIndexSchema(ClientContext &context, const SqlPath &location, ArrowSchemaWrapper &schema) {
	std::string index_path;
	try {
		index_path = CheckSqlPathAtUse(context, location);
	} catch (std::exception &) {
		return false;
	}
	auto s3 = S3ConfigFromSecrets(context, index_path);
	if (quarrix_get_schema(index_path.c_str(), &schema.arrow_schema, s3.CView()) != 0) {
		TakeClientError();
		return false;
	}
	return true;
}

//! A view without bound column types: every query binds its read_quarrix call anew.
class QuarrixIndexView : public ViewCatalogEntry {
public:
	QuarrixIndexView(Catalog &catalog, SchemaCatalogEntry &schema, CreateViewInfo &info)
	    : ViewCatalogEntry(catalog, schema, info) {
	}
	bool HasTypes() const override {
		return false;
	}
};

} // namespace

// ---------------------------------------------------------------------------------------------------
// Storage extension callbacks

unique_ptr<Catalog> QuarrixAttach(optional_ptr<StorageExtensionInfo> storage_info, ClientContext &context,
                                  AttachedDatabase &db, const string &name, AttachInfo &info, AttachOptions &options) {
	// Checked now, and again by every use of the index: the catalog and the map keep the path as named.
	auto location = NameSqlPath(context, info.path, SqlPathUse::READ);
	const auto &index_path = location.checked;
	// The attached database keeps its own storage in memory and opens no file at the index path.
	info.path = ":memory:";
	// The engine fixed the database's access mode before this call (an explicit READ_ONLY stays
	// read-only); this mode is the in-memory storage's, which cannot start read-only.
	options.access_mode = AccessMode::READ_WRITE;

	optional_ptr<QuarrixStorageExtensionInfo> quarrix_info;
	if (storage_info) {
		quarrix_info = dynamic_cast<QuarrixStorageExtensionInfo *>(storage_info.get());
	}

	auto s3 = S3ConfigFromSecrets(context, index_path);
	if (quarrix_warmup(index_path.c_str(), s3.CView()) != 0) {
		auto error = TakeClientError();
		// An object store may be unreachable for now; its tables then fall back to read_quarrix views.
		if (!IsS3Location(index_path)) {
			throw IOException("quarrix_warmup failed for '%s': %s", index_path, error);
		}
	}

	auto catalog = make_uniq<QuarrixCatalog>(db, name, location, quarrix_info);
	catalog->Initialize(false);
	{
		auto transaction = CatalogTransaction::GetSystemTransaction(db.GetDatabase());
		auto &schema = catalog->GetSchema(transaction, DEFAULT_SCHEMA).Cast<DuckSchemaEntry>();
		auto &tables = schema.GetCatalogSet(CatalogType::TABLE_ENTRY);
		auto generator = make_uniq<QuarrixDefaultGenerator>(*catalog, schema, location, name, vector<string>());
		// a tenant's database is stored under the tenant's prefix; its table keeps the name the tenant wrote
		generator->table_name = TenantContext::Get(context).ToDisplayName(name);
		tables.SetDefaultGenerator(std::move(generator));
	}
	// Only now does the name resolve to the index: an attach that failed above leaves no entry, and one
	// that fails later (a name already taken) gives its holding back when its catalog goes away.
	catalog->HoldName();
	return catalog;
}

unique_ptr<TransactionManager> QuarrixCreateTransactionManager(optional_ptr<StorageExtensionInfo>,
                                                               AttachedDatabase &db, Catalog &) {
	return make_uniq<DuckTransactionManager>(db);
}

// ---------------------------------------------------------------------------------------------------
// QuarrixCatalog

QuarrixCatalog::QuarrixCatalog(AttachedDatabase &db, std::string name_p, SqlPath location_p,
                               optional_ptr<QuarrixStorageExtensionInfo> info_p)
    : DuckCatalog(db), name(std::move(name_p)), location(std::move(location_p)), info(info_p) {
}

QuarrixCatalog::~QuarrixCatalog() {
	Release();
}

void QuarrixCatalog::HoldName() {
	if (!info || holds_name) {
		return;
	}
	std::lock_guard<std::mutex> guard(info->lock);
	info->attached_holders[name].emplace_back(this, location);
	info->attached_indexes[name] = location;
	holds_name = true;
}

void QuarrixCatalog::Release() {
	if (released) {
		return;
	}
	released = true;
	if (info && holds_name) {
		std::lock_guard<std::mutex> guard(info->lock);
		auto found = info->attached_holders.find(name);
		if (found != info->attached_holders.end()) {
			auto &holders = found->second;
			holders.erase(std::remove_if(holders.begin(), holders.end(),
			                             [this](const std::pair<const void *, SqlPath> &holder) {
				                             return holder.first == this;
			                             }),
			              holders.end());
			if (holders.empty()) {
				info->attached_holders.erase(found);
				info->attached_indexes.erase(name);
			} else {
				info->attached_indexes[name] = holders.back().second;
			}
		}
		holds_name = false;
	}
	if (!location.checked.empty()) {
		quarrix_index_cache_drop(location.checked.c_str());
	}
}

void QuarrixCatalog::OnDetach(ClientContext &context) {
	DuckCatalog::OnDetach(context);
	Release();
}

PhysicalOperator &QuarrixCatalog::PlanInsert(ClientContext &context, PhysicalPlanGenerator &planner,
                                             LogicalInsert &op, optional_ptr<PhysicalOperator> plan) {
	auto entry = dynamic_cast<QuarrixTableEntry *>(&op.table);
	if (!entry) {
		// ordinary tables created inside the attached database
		return DuckCatalog::PlanInsert(context, planner, op, plan);
	}
	// The index writer answers one count row and knows no conflicts: refuse rather than answer wrongly.
	if (op.return_chunk) {
		throw NotImplementedException("INSERT with RETURNING is not supported on the quarrix index table \"%s\"",
		                              entry->name);
	}
	if (op.on_conflict_info.action_type != OnConflictAction::THROW) {
		throw NotImplementedException(
		    "INSERT with ON CONFLICT or OR REPLACE is not supported on the quarrix index table \"%s\"", entry->name);
	}
	if (!op.column_index_map.empty()) {
		plan = planner.ResolveDefaultsProjection(op, *plan);
	}
	vector<string> names;
	vector<LogicalType> types;
	for (auto &column : entry->GetColumns().Physical()) {
		names.push_back(column.Name());
		types.push_back(column.Type());
	}
	auto &insert = planner.Make<PhysicalQuarrixInsert>(op.types, entry->location, std::move(names),
	                                                   std::move(types), entry->text_fields, op.estimated_cardinality);
	insert.children.push_back(*plan);
	return insert;
}

unique_ptr<LogicalOperator> QuarrixCatalog::BindCreateIndex(Binder &binder, CreateStatement &stmt,
                                                             TableCatalogEntry &table,
                                                             unique_ptr<LogicalOperator> plan) {
	if (dynamic_cast<QuarrixTableEntry *>(&table)) {
		throw NotImplementedException("CREATE INDEX is not supported on the quarrix index table \"%s\"", table.name);
	}
	return DuckCatalog::BindCreateIndex(binder, stmt, table, std::move(plan));
}

unique_ptr<LogicalOperator> QuarrixCatalog::BindAlterAddIndex(Binder &binder, TableCatalogEntry &table_entry,
                                                               unique_ptr<LogicalOperator> plan,
                                                               unique_ptr<CreateIndexInfo> create_info,
                                                               unique_ptr<AlterTableInfo> alter_info) {
	if (dynamic_cast<QuarrixTableEntry *>(&table_entry)) {
		throw NotImplementedException("ALTER TABLE is not supported on the quarrix index table \"%s\"",
		                              table_entry.name);
	}
	return DuckCatalog::BindAlterAddIndex(binder, table_entry, std::move(plan), std::move(create_info),
	                                      std::move(alter_info));
}

// ---------------------------------------------------------------------------------------------------
// QuarrixDefaultGenerator

QuarrixDefaultGenerator::QuarrixDefaultGenerator(Catalog &catalog, SchemaCatalogEntry &schema_p, SqlPath location_p,
                                                 std::string name_p, vector<string> text_fields_p)
    : DefaultGenerator(catalog), schema(schema_p), location(std::move(location_p)), name(std::move(name_p)),
      text_fields(std::move(text_fields_p)), table_name(name) {
}

QuarrixDefaultGenerator::~QuarrixDefaultGenerator() = default;

vector<string> QuarrixDefaultGenerator::GetDefaultEntries() {
	vector<string> entries {kMainEntry};
	if (!StringUtil::CIEquals(table_name, kMainEntry)) {
		entries.push_back(table_name);
	}
	return entries;
}

unique_ptr<CatalogEntry> QuarrixDefaultGenerator::CreateDefaultEntry(ClientContext &context,
                                                                     const string &entry_name) {
	// the stored name stays a name of the table too: a connection without the tenant sees the database by it
	if (!StringUtil::CIEquals(entry_name, kMainEntry) && !StringUtil::CIEquals(entry_name, table_name) &&
	    !StringUtil::CIEquals(entry_name, name)) {
		return nullptr;
	}
	ArrowSchemaWrapper schema_root;
	if (TryReadIndexSchema(context, location, schema_root)) {
		ArrowTableSchema arrow_table;
		ArrowTableFunction::PopulateArrowTableSchema(DBConfig::GetConfig(context), arrow_table,
		                                             schema_root.arrow_schema);
		auto &column_names = arrow_table.GetNames();
		auto &column_types = arrow_table.GetTypes();
		CreateTableInfo table_info(schema, entry_name);
		for (idx_t i = 0; i < column_names.size(); i++) {
			table_info.columns.AddColumn(ColumnDefinition(column_names[i], column_types[i]));
		}
		return make_uniq<QuarrixTableEntry>(catalog, schema, table_info, location, text_fields);
	}
	// No readable schema (an object store out of reach, say): a view over read_quarrix, bound at each
	// use, so that a query sees read_quarrix's own error while the index stays unreadable and its rows
	// once it can be read. Binding it here instead would fail the lookup itself, and with it every
	// listing of the database's tables.
	auto view_info = make_uniq<CreateViewInfo>(schema, entry_name);
	view_info->sql = "SELECT * FROM read_quarrix(" + SqlStringLiteral(location.checked) + ")";
	view_info->query = CreateViewInfo::ParseSelect(view_info->sql);
	return make_uniq<QuarrixIndexView>(catalog, schema, *view_info);
}

// ---------------------------------------------------------------------------------------------------
// QuarrixTableEntry

QuarrixTableEntry::QuarrixTableEntry(Catalog &catalog, SchemaCatalogEntry &schema, CreateTableInfo &info,
                                     SqlPath location_p, vector<string> text_fields_p)
    : TableCatalogEntry(catalog, schema, info), location(std::move(location_p)),
      text_fields(std::move(text_fields_p)) {
}

QuarrixTableEntry::~QuarrixTableEntry() = default;

DataTable &QuarrixTableEntry::GetStorage() {
	// Not an InternalException: DuckDB takes those as fatal and closes the whole database, and plain
	// statements reach this (DROP TABLE asks every table for its storage).
	throw NotImplementedException("QuarrixTableEntry does not have DuckDB storage");
}

unique_ptr<BaseStatistics> QuarrixTableEntry::GetStatistics(ClientContext &, column_t) {
	return nullptr;
}

TableFunction QuarrixTableEntry::GetScanFunction(ClientContext &context, unique_ptr<FunctionData> &bind_data) {
	auto bind = make_uniq<QuarrixBindData>();
	bind->location = location;
	bind->index_path = CheckSqlPathAtUse(context, location);
	BindIndexSchema(context, *bind);
	bind_data = std::move(bind);
	return MakeQuarrixTableScan();
}

TableStorageInfo QuarrixTableEntry::GetStorageInfo(ClientContext &) {
	return TableStorageInfo();
}

unique_ptr<CatalogEntry> QuarrixTableEntry::AlterEntry(ClientContext &, AlterInfo &) {
	throw NotImplementedException("ALTER TABLE is not supported on the quarrix index table \"%s\"", name);
}

unique_ptr<CatalogEntry> QuarrixTableEntry::Copy(ClientContext &) const {
	auto info = GetInfo();
	auto &table_info = info->Cast<CreateTableInfo>();
	return make_uniq<QuarrixTableEntry>(catalog, schema, table_info, location, text_fields);
}

vector<column_t> QuarrixTableEntry::GetRowIdColumns() const {
	throw NotImplementedException("UPDATE, DELETE and MERGE are not supported on the quarrix index table \"%s\"; "
	                              "only INSERT adds documents",
	                              name);
}

} // namespace duckdb
