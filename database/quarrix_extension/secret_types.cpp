#include "database/quarrix_extension/secret_types.hpp"

namespace duckdb {

void RegisterObjectStoreSecretTypes(ExtensionLoader &) {
}

} // namespace duckdb
