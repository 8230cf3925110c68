#include "database/quarrix_extension/s3_config.hpp"

namespace duckdb {

const QuarrixS3Options *QuarrixS3Config::CView() {
	return nullptr;
}

QuarrixS3Config S3ConfigFromSecrets(ClientContext &, const std::string &) {
	return QuarrixS3Config();
}

} // namespace duckdb
