// COPY ... TO ... (FORMAT quarrix): rows written into a new or existing index, locally or to S3.
#pragma once

#include "duckdb/function/copy_function.hpp"

namespace duckdb {

CopyFunction MakeQuarrixCopyFunction();

} // namespace duckdb
