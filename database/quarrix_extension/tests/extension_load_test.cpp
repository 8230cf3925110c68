// Loading of the "quarrix" extension with every database: what it registers, when it does not load,
// how the engine reports it, and the engine's platform name.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "database/quarrix_extension/quarrix_extension.hpp"
#include "database/quarrix_extension/storage_extension_info.hpp"
#include "duckdb.hpp"
#include "duckdb/catalog/catalog.hpp"
#include "duckdb/catalog/catalog_entry/copy_function_catalog_entry.hpp"
#include "duckdb/main/config.hpp"
#include "duckdb/main/extension/extension_loader.hpp"
#include "duckdb/main/extension_manager.hpp"

namespace {

using duckdb::Connection;
using duckdb::DuckDB;

// Function name -> number of overloads, for the names this extension registers (and one built-in).
std::map<std::string, int64_t> RegisteredFunctions(Connection &con) {
	// GROUP BY ALL groups by name and type, the two columns that are not aggregated, so each row's
	// count is the number of overloads of one function in one kind.
	auto result = con.Query(
	    "SELECT function_name, function_type, count(*) FROM duckdb_functions() WHERE function_name IN "
	    "('read_quarrix', 'quarrix_search', 'quarrix_clone_without_keys', 'quarrix_cache_clear', "
	    "'quarrix_cache_drop', 'quarrix_ram_cache_stats', 'native_arrow_stream') GROUP BY ALL");
	// EXPECT is used in these helpers because the ASSERT macros return without a value, which
	// compiles only in functions returning void.
	EXPECT_FALSE(result->HasError()) << result->GetError();
	std::map<std::string, int64_t> found;
	for (duckdb::idx_t row = 0; row < result->RowCount(); row++) {
		// The key joins name and kind, so two table overloads of read_quarrix become
		// "read_quarrix:table" -> 2, and a function registered as the wrong kind shows up as a
		// different key instead of matching.
		found[result->GetValue(0, row).ToString() + ":" + result->GetValue(1, row).ToString()] =
		    result->GetValue(2, row).GetValue<int64_t>();
	}
	return found;
}

// Looks at three secret types only and sorts them, so the outcome depends neither on other types
// nor on the order of registration.
std::vector<std::string> SecretTypes(Connection &con) {
	auto result = con.Query("SELECT type FROM duckdb_secret_types() WHERE type IN ('s3', 'r2', 'gcs') ORDER BY type");
	EXPECT_FALSE(result->HasError()) << result->GetError();
	std::vector<std::string> names;
	for (duckdb::idx_t row = 0; row < result->RowCount(); row++) {
		names.push_back(result->GetValue(0, row).ToString());
	}
	return names;
}

bool HasQuarrixCopyFunction(Connection &con) {
	bool found = false;
	// Catalog lookups need an active transaction, which a bare connection does not have between
	// queries.
	con.context->RunFunctionInTransaction([&]() {
		// RETURN_NULL makes a missing copy function an ordinary null result; the tests that expect
		// it to be absent rely on getting false here and no exception.
		auto entry = duckdb::Catalog::GetSystemCatalog(*con.context)
		                 .GetEntry<duckdb::CopyFunctionCatalogEntry>(*con.context, DEFAULT_SCHEMA, "quarrix",
		                                                             duckdb::OnEntryNotFound::RETURN_NULL);
		found = entry != nullptr;
	});
	return found;
}

// Returns a borrowed pointer into the instance's configuration, or null when no such entry exists.
// It must not be used after the database is gone.
duckdb::StorageExtension *QuarrixStorage(DuckDB &db) {
	auto &extensions = duckdb::DBConfig::GetConfig(*db.instance).storage_extensions;
	auto it = extensions.find("quarrix");
	return it == extensions.end() ? nullptr : it->second.get();
}

// The complete expected map when the extension is loaded. The last entry is also there with
// extension loading off, so tests of an unloaded database expect that one alone.
const std::map<std::string, int64_t> kAllRegistered = {
    {"read_quarrix:table", 2},
    {"quarrix_search:table", 2},
    {"quarrix_clone_without_keys:scalar", 1},
    {"quarrix_cache_clear:scalar", 1},
    {"quarrix_cache_drop:scalar", 1},
    {"quarrix_ram_cache_stats:scalar", 1},
    {"native_arrow_stream:table", 1},
};

TEST(QuarrixExtensionLoad, EverythingIsRegisteredWithoutLoad) {
	DuckDB db(nullptr);
	Connection con(db);
	EXPECT_EQ(RegisteredFunctions(con), kAllRegistered);
	EXPECT_TRUE(HasQuarrixCopyFunction(con));
	EXPECT_EQ(SecretTypes(con), (std::vector<std::string> {"gcs", "r2", "s3"}));

	auto storage = QuarrixStorage(db);
	ASSERT_NE(storage, nullptr);
	EXPECT_NE(storage->attach, nullptr);
	EXPECT_NE(storage->create_transaction_manager, nullptr);
	ASSERT_NE(storage->storage_info, nullptr);
	// The cast to a reference throws std::bad_cast if the stored info has another type, which
	// fails the test before the table is read.
	auto &info = dynamic_cast<duckdb::QuarrixStorageExtensionInfo &>(*storage->storage_info);
	// The whole entry table is filled (40 function pointers, in declaration order).
	auto entries = reinterpret_cast<void *const *>(&info.ffi);
	// The loop below reads the struct as a plain array of pointers. This check keeps index 39
	// inside it: an entry added to the table stops the build until both counts of 40 are changed.
	static_assert(sizeof(info.ffi) == 40 * sizeof(void *));
	for (int i = 0; i < 40; i++) {
		EXPECT_NE(entries[i], nullptr) << "entry " << i + 1;
	}
	// Compares addresses, not version strings, so the entry has to be the very function linked
	// into this binary.
	EXPECT_EQ(reinterpret_cast<void *>(info.ffi.version), reinterpret_cast<void *>(&quarrix_version));

	// The engine's view of the extension.
	auto ext = con.Query("SELECT loaded, install_mode, extension_version FROM duckdb_extensions() "
	                     "WHERE extension_name = 'quarrix'");
	ASSERT_FALSE(ext->HasError()) << ext->GetError();
	ASSERT_EQ(ext->RowCount(), 1u);
	EXPECT_EQ(ext->GetValue(0, 0), duckdb::Value::BOOLEAN(true));
	EXPECT_EQ(ext->GetValue(1, 0).ToString(), "STATICALLY_LINKED");
	EXPECT_EQ(ext->GetValue(2, 0).ToString(), "0.1.0");
	EXPECT_TRUE(duckdb::ExtensionManager::Get(*db.instance).ExtensionIsLoaded("quarrix"));
}

TEST(QuarrixExtensionLoad, NothingWithLoadExtensionsOffButTheBuiltInStreamFunction) {
	duckdb::DBConfig config;
	// With loading off the database starts without the extension, which makes it the baseline for
	// the tests that register by hand.
	config.options.load_extensions = false;
	DuckDB db(nullptr, &config);
	Connection con(db);
	EXPECT_EQ(RegisteredFunctions(con), (std::map<std::string, int64_t> {{"native_arrow_stream:table", 1}}));
	EXPECT_FALSE(HasQuarrixCopyFunction(con));
	EXPECT_EQ(QuarrixStorage(db), nullptr);
	EXPECT_FALSE(duckdb::ExtensionManager::Get(*db.instance).ExtensionIsLoaded("quarrix"));
	auto attach = con.Query("ATTACH '/nonexistent/index' AS idx (TYPE quarrix)");
	EXPECT_TRUE(attach->HasError());
}

TEST(QuarrixExtensionLoad, ExtensionsLoadInListOrder) {
	DuckDB db(nullptr);
	Connection con(db);
	// Catalog entries are numbered as they are created: the first function of each extension shows
	// when that extension registered.
	auto result = con.Query(
	    "SELECT function_name FROM duckdb_functions() WHERE function_name IN "
	    "('read_parquet', 'read_json', 'icu_sort_key', 'read_quarrix', 'list_reverse_sort') "
	    "GROUP BY function_name ORDER BY min(function_oid)");
	// Overloads share a name but have separate oids; the smallest one per name marks its first
	// registration, so each function appears once in the sorted result.
	ASSERT_FALSE(result->HasError()) << result->GetError();
	std::vector<std::string> order;
	for (duckdb::idx_t row = 0; row < result->RowCount(); row++) {
		order.push_back(result->GetValue(0, row).ToString());
	}
	// The functions stand in the same order as the extensions in the loop below, one from each:
	// read_parquet from parquet, and so on to list_reverse_sort from core_functions.
	EXPECT_EQ(order, (std::vector<std::string> {"read_parquet", "read_json", "icu_sort_key", "read_quarrix",
	                                            "list_reverse_sort"}));
	for (auto name : {"parquet", "json", "icu", "quarrix", "core_functions"}) {
		EXPECT_TRUE(duckdb::ExtensionManager::Get(*db.instance).ExtensionIsLoaded(name)) << name;
	}
}

TEST(QuarrixExtensionLoad, ASecondLoadIsANoOp) {
	DuckDB db(nullptr);
	auto storage = QuarrixStorage(db);
	ASSERT_NE(storage, nullptr);
	// Both ways of loading are tried on a database that already has the extension.
	EXPECT_NO_THROW(db.LoadStaticExtension<duckdb::QuarrixExtension>());
	EXPECT_NO_THROW(duckdb::LoadLinkedQuarrixExtension(db));
	// An unchanged pointer shows that the storage entry was not replaced, and the overload counts
	// below would differ if functions had been added again.
	EXPECT_EQ(QuarrixStorage(db), storage);
	Connection con(db);
	EXPECT_EQ(RegisteredFunctions(con), kAllRegistered);
}

TEST(QuarrixExtensionLoad, ANullClientVersionRegistersNothing) {
	duckdb::DBConfig config;
	config.options.load_extensions = false;
	DuckDB db(nullptr, &config);
	Connection con(db);
	// Taken before the load attempt, so the last check compares against this database's own
	// starting state and not a fixed list.
	auto secret_types_before = SecretTypes(con);
	duckdb::ExtensionLoader loader(*db.instance, "quarrix");
	try {
		duckdb::LoadInternal(loader, []() -> const char * { return nullptr; });
		// Reached only when the load returns normally; the expected path leaves through the
		// exception.
		FAIL() << "no exception";
	} catch (duckdb::InternalException &ex) {
		EXPECT_NE(std::string(ex.what()).find("quarrix FFI linkage failed: quarrix_version() returned null"),
		          std::string::npos)
		    << ex.what();
	}
	// These checks run after the exception and show that the version is tested before anything is
	// registered: no function, copy function, storage entry or secret type is left half installed.
	EXPECT_EQ(RegisteredFunctions(con), (std::map<std::string, int64_t> {{"native_arrow_stream:table", 1}}));
	EXPECT_FALSE(HasQuarrixCopyFunction(con));
	EXPECT_EQ(QuarrixStorage(db), nullptr);
	EXPECT_EQ(SecretTypes(con), secret_types_before);
}

TEST(QuarrixExtensionLoad, TheLoaderEntryRegistersIntoADatabaseWithoutIt) {
	duckdb::DBConfig config;
	config.options.load_extensions = false;
	DuckDB db(nullptr, &config);
	duckdb::ExtensionLoader loader(*db.instance, "quarrix");
	// Calls the entry point directly with a loader for this instance. The connection is opened
	// afterwards, and the result has to equal that of the automatic load.
	quarrix_duckdb_cpp_init(loader);
	Connection con(db);
	auto found = RegisteredFunctions(con);
	EXPECT_EQ(found, kAllRegistered);
	EXPECT_NE(QuarrixStorage(db), nullptr);
}

TEST(QuarrixExtensionLoad, ThePlatformIsOurs) {
	DuckDB db(nullptr);
	Connection con(db);
	for (auto sql : {"PRAGMA platform", "SELECT * FROM pragma_platform()"}) {
		auto result = con.Query(sql);
		ASSERT_FALSE(result->HasError()) << result->GetError();
		EXPECT_EQ(result->GetValue(0, 0).ToString(), "linux_amd64_vesperline") << sql;
	}
	EXPECT_EQ(DuckDB::Platform(), "linux_amd64_vesperline");
}

} // namespace
