/*
 * Registers key-value secret types for object storage, each with a creation function that copies
 * the given options into a secret. The list of text options drives both the declared parameters
 * and the copying, so the two stay in step.
 */
#include "database/quarrix_extension/secret_types.hpp"

#include "duckdb/common/string_util.hpp"
#include "duckdb/main/config.hpp"
#include "duckdb/main/extension/extension_loader.hpp"
#include "duckdb/main/secret/secret.hpp"
#include "duckdb/main/secret/secret_manager.hpp"

namespace duckdb {

namespace {

const char *const kTextKeys[] = {"key_id", "secret", "session_token", "region", "endpoint", "url_style"};

unique_ptr<BaseSecret> CreateObjectStoreSecretFromConfig(ClientContext &, CreateSecretInput &input) {
	auto secret = make_uniq<KeyValueSecret>(input.scope, input.type, input.provider, input.name);
	for (auto key : kTextKeys) {
		// Copies the option only if the statement gave it, so an omitted one stays absent.
		secret->TrySetValue(key, input);
	}
	secret->TrySetValue("use_ssl", input);
	// Marks the values DuckDB hides when it displays the secret.
	secret->redact_keys = {"secret", "session_token"};
	return unique_ptr<BaseSecret>(std::move(secret));
}

bool SecretTypeRegistered(SecretManager &manager, const std::string &name) {
	for (auto &type : manager.AllSecretTypes()) {
		// Ignores case, so a type registered as "S3" also counts.
		if (StringUtil::CIEquals(type.name, name)) {
			return true;
		}
	}
	return false;
}

} // namespace

void RegisterObjectStoreSecretTypes(ExtensionLoader &loader) {
	auto &manager = *DBConfig::GetConfig(loader.GetDatabaseInstance()).secret_manager;
	for (auto name : {"s3", "r2", "gcs"}) {
		if (SecretTypeRegistered(manager, name)) {
			continue; // another extension owns the type and its providers
		}
		SecretType type;
		type.name = name;
		type.deserializer = KeyValueSecret::Deserialize<KeyValueSecret>;
		// Must equal the function's provider below, so that CREATE SECRET without a PROVIDER finds
		// it.
		type.default_provider = "config";
		type.extension = "quarrix";
		loader.RegisterSecretType(type);

		CreateSecretFunction function;
		function.secret_type = name;
		function.provider = "config";
		function.function = CreateObjectStoreSecretFromConfig;
		for (auto key : kTextKeys) {
			function.named_parameters[key] = LogicalType::VARCHAR;
		}
		// Declared apart from the text options because it is a boolean.
		function.named_parameters["use_ssl"] = LogicalType::BOOLEAN;
		loader.RegisterFunction(function);
	}
}

} // namespace duckdb
