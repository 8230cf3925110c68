#include "database/quarrix_extension/s3_config.hpp"

#include "duckdb/catalog/catalog_transaction.hpp"
#include "duckdb/common/string_util.hpp"
#include "duckdb/main/client_context.hpp"
#include "duckdb/main/secret/secret.hpp"
#include "duckdb/main/secret/secret_manager.hpp"
#include "duckdb/transaction/transaction_context.hpp"

namespace duckdb {

namespace {

const char *TextOrNull(const std::string &text) {
	return text.empty() ? nullptr : text.c_str();
}

} // namespace

// A copied record's view still points at the source's strings until this runs again on the copy.
const QuarrixS3Options *QuarrixS3Config::CView() {
	if (!has_credentials) {
		return nullptr;
	}
	view.key_id = TextOrNull(key_id);
	view.secret = TextOrNull(secret);
	view.session_token = TextOrNull(session_token);
	view.region = TextOrNull(region);
	view.endpoint = TextOrNull(endpoint);
	view.url_style = TextOrNull(url_style);
	view.use_ssl = use_ssl;
	return &view;
}

QuarrixS3Config S3ConfigFromSecrets(ClientContext &context, const std::string &location) {
	QuarrixS3Config config;
	if (!StringUtil::StartsWith(location, "s3://")) {
		return config;
	}
	auto fill = [&]() {
		auto &manager = SecretManager::Get(context);
		auto transaction = CatalogTransaction::GetSystemCatalogTransaction(context);
		SecretMatch match;
		// The first type with a match wins: an "s3" secret without a key_id still keeps "r2" and
		// "gcs" from being tried.
		for (auto type : {"s3", "r2", "gcs"}) {
			match = manager.LookupSecret(transaction, location, type);
			if (match.HasMatch()) {
				break;
			}
		}
		if (!match.HasMatch()) {
			return;
		}
		auto &secret = dynamic_cast<const KeyValueSecret &>(match.GetSecret());
		// the secret's map compares key names without regard to case
		auto read = [&](const char *key, std::string &member) {
			Value value;
			if (secret.TryGetValue(key, value) && !value.IsNull()) {
				member = value.ToString();
			}
		};
		read("key_id", config.key_id);
		read("secret", config.secret);
		read("session_token", config.session_token);
		read("region", config.region);
		read("endpoint", config.endpoint);
		read("url_style", config.url_style);
		// Three states: -1 stays when the secret has no value, else 1 or 0.
		Value use_ssl;
		if (secret.TryGetValue("use_ssl", use_ssl) && !use_ssl.IsNull()) {
			config.use_ssl = use_ssl.GetValue<bool>() ? 1 : 0;
		}
		// Set last, so a throw in a read above leaves it false and CView gives null, even with
		// region or endpoint already filled.
		config.has_credentials = !config.key_id.empty() && !config.secret.empty();
	};
	try {
		// the catalog lookup needs a transaction: a statement has one; outside, a short one is made
		if (context.transaction.HasActiveTransaction()) {
			fill();
		} else {
			context.RunFunctionInTransaction(fill);
		}
	} catch (...) {
		// no options: the record as filled so far, without credentials
	}
	return config;
}

} // namespace duckdb
