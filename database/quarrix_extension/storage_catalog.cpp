#include "database/quarrix_extension/storage_catalog.hpp"

#include "duckdb/common/exception.hpp"
#include "duckdb/transaction/duck_transaction_manager.hpp"

namespace duckdb {

unique_ptr<Catalog> QuarrixAttach(optional_ptr<StorageExtensionInfo>, ClientContext &, AttachedDatabase &,
                                  const string &, AttachInfo &, AttachOptions &) {
	throw NotImplementedException("ATTACH with TYPE quarrix is not available yet");
}

unique_ptr<TransactionManager> QuarrixCreateTransactionManager(optional_ptr<StorageExtensionInfo>,
                                                               AttachedDatabase &db, Catalog &) {
	return make_uniq<DuckTransactionManager>(db);
}

} // namespace duckdb
