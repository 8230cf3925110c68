// ATTACH ... (TYPE quarrix): a catalog whose schema "main" holds the index as a table (under "main"
// and under the database's name), planned INSERTs into it, and the storage-extension callbacks.
#pragma once

#include "duckdb/storage/storage_extension.hpp"

namespace duckdb {

unique_ptr<Catalog> QuarrixAttach(optional_ptr<StorageExtensionInfo> storage_info, ClientContext &context,
                                  AttachedDatabase &db, const string &name, AttachInfo &info, AttachOptions &options);
unique_ptr<TransactionManager> QuarrixCreateTransactionManager(optional_ptr<StorageExtensionInfo> storage_info,
                                                               AttachedDatabase &db, Catalog &catalog);

} // namespace duckdb
