#include "database/quarrix_extension/maintenance_functions.hpp"

#include "database/quarrix_extension/client_call.hpp"
#include "database/quarrix_extension/sql_paths.hpp"

#include "duckdb/common/exception.hpp"
#include "duckdb/common/file_system.hpp"
#include "duckdb/common/types/vector.hpp"
#include "duckdb/common/vector_operations/unary_executor.hpp"
#include "duckdb/execution/expression_executor_state.hpp"
#include "duckdb/function/scalar_function.hpp"
#include "duckdb/main/config.hpp"
#include "duckdb/main/extension/extension_loader.hpp"
#include "duckdb/main/tenant/tenant_context.hpp"

#include "quarrix-extension/quarrix-client/include/quarrix_client.h"

#include <filesystem>
#include <system_error>

namespace duckdb {

namespace {

constexpr const char *kCloneRefused = "Index cloning is disabled for these paths";

//! The path as the file system resolves it, links followed as far as the path exists.
std::string WeaklyCanonical(const std::string &path) {
	std::error_code error;
	auto resolved = std::filesystem::weakly_canonical(std::filesystem::u8path(path), error);
	if (error) {
		throw IOException("Cannot resolve path '%s': %s", path, error.message());
	}
	auto text = resolved.u8string();
	return std::string(text.begin(), text.end());
}

//! Source and destination as the client gets them: each through the connection's path mapping and
//! file access rules, then both checked as folders against the database's access settings. Any
//! refusal is the one clone refusal, raised before a file is touched.
std::pair<std::string, std::string> CheckedClonePaths(ClientContext &context, const std::string &source,
                                                      const std::string &destination) {
	std::string mapped_source;
	std::string mapped_destination;
	try {
		mapped_source = MapSqlPath(context, source, SqlPathUse::READ);
		mapped_destination = MapSqlPath(context, destination, SqlPathUse::WRITE);
	} catch (const PermissionException &) {
		throw PermissionException(kCloneRefused);
	}
	auto &config = DBConfig::GetConfig(context);
	if (!config.CanAccessFile(WeaklyCanonical(mapped_source), FileType::FILE_TYPE_DIR) ||
	    !config.CanAccessFile(WeaklyCanonical(mapped_destination), FileType::FILE_TYPE_DIR)) {
		throw PermissionException(kCloneRefused);
	}
	return {std::move(mapped_source), std::move(mapped_destination)};
}

} // namespace

void CloneWithoutKeysFunction(DataChunk &args, ExpressionState &state, Vector &result) {
	const idx_t count = args.size();
	UnifiedVectorFormat formats[4];
	for (idx_t i = 0; i < 4; i++) {
		args.data[i].ToUnifiedFormat(count, formats[i]);
	}
	result.SetVectorType(VectorType::FLAT_VECTOR);
	auto out = FlatVector::GetData<int64_t>(result);
	auto &validity = FlatVector::Validity(result);
	for (idx_t row = 0; row < count; row++) {
		std::string values[4];
		bool has_null = false;
		for (idx_t i = 0; i < 4; i++) {
			const auto index = formats[i].sel->get_index(row);
			if (!formats[i].validity.RowIsValid(index)) {
				has_null = true;
				break;
			}
			values[i] = UnifiedVectorFormat::GetData<string_t>(formats[i])[index].GetString();
		}
		if (has_null) {
			validity.SetInvalid(row);
			continue;
		}
		// The client reads NUL-terminated texts: a NUL byte would hand it a shorter path than the
		// one checked here (".../allowed/..\0x" would become the allowed folder's parent).
		for (const auto &value : values) {
			if (value.find('\0') != std::string::npos) {
				throw InvalidInputException("quarrix_clone_without_keys arguments must not contain NUL bytes");
			}
		}
		auto paths = CheckedClonePaths(state.GetContext(), values[0], values[1]);
		const int64_t documents = quarrix_clone_index_without_keys(paths.first.c_str(), paths.second.c_str(),
		                                                           values[2].c_str(), values[3].c_str());
		if (documents < 0) {
			ThrowClientFailure<IOException>("quarrix index clone failed: %s");
		}
		out[row] = documents;
	}
}

//! The index caches serve every connection of the process, so a tenant may not empty them.
void CheckNotTenant(ExpressionState &state, const char *function) {
	if (TenantContext::Get(state.GetContext()).HasTenant()) {
		throw PermissionException("Only admin can call %s", function);
	}
}

void CacheClearFunction(DataChunk &, ExpressionState &state, Vector &result) {
	CheckNotTenant(state, "quarrix_cache_clear");
	quarrix_index_cache_clear();
	result.SetVectorType(VectorType::CONSTANT_VECTOR);
	ConstantVector::GetData<bool>(result)[0] = true;
	ConstantVector::SetNull(result, false);
}

//! Every row's path is dropped (true); a NULL path drops nothing (NULL).
void CacheDropFunction(DataChunk &args, ExpressionState &state, Vector &result) {
	CheckNotTenant(state, "quarrix_cache_drop");
	UnaryExecutor::Execute<string_t, bool>(args.data[0], result, args.size(), [](string_t path) {
		const auto text = path.GetString();
		quarrix_index_cache_drop(text.c_str());
		return true;
	});
}

void RamCacheStatsFunction(DataChunk &, ExpressionState &, Vector &result) {
	char *text = quarrix_ram_cache_stats_json();
	result.SetVectorType(VectorType::CONSTANT_VECTOR);
	if (!text) {
		ConstantVector::SetNull(result, true);
		return;
	}
	ConstantVector::GetData<string_t>(result)[0] = StringVector::AddString(result, text);
	ConstantVector::SetNull(result, false);
	quarrix_free_string(text);
}

void RegisterQuarrixMaintenanceFunctions(ExtensionLoader &loader) {
	// 6: a file copy per row, never folded into a constant
	ScalarFunction clone("quarrix_clone_without_keys",
	                     {LogicalType::VARCHAR, LogicalType::VARCHAR, LogicalType::VARCHAR, LogicalType::VARCHAR},
	                     LogicalType::BIGINT, CloneWithoutKeysFunction);
	clone.stability = FunctionStability::VOLATILE;
	loader.RegisterFunction(clone);

	// 7-9: the cache functions act on (or read) the client's process-wide state at each execution, so
	// they are volatile too: a consistent function is folded while planning, and a prepared statement
	// would then never clear again and show the counters of its preparation.
	ScalarFunction clear({}, LogicalType::BOOLEAN, CacheClearFunction);
	clear.stability = FunctionStability::VOLATILE;
	ScalarFunctionSet clear_set("quarrix_cache_clear");
	clear_set.AddFunction(clear);
	loader.RegisterFunction(clear_set);

	ScalarFunction drop({LogicalType::VARCHAR}, LogicalType::BOOLEAN, CacheDropFunction);
	drop.stability = FunctionStability::VOLATILE;
	ScalarFunctionSet drop_set("quarrix_cache_drop");
	drop_set.AddFunction(drop);
	loader.RegisterFunction(drop_set);

	ScalarFunction stats({}, LogicalType::VARCHAR, RamCacheStatsFunction);
	stats.stability = FunctionStability::VOLATILE;
	ScalarFunctionSet stats_set("quarrix_ram_cache_stats");
	stats_set.AddFunction(stats);
	loader.RegisterFunction(stats_set);
}

} // namespace duckdb
