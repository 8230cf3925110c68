// Every path that SQL hands the extension passes here before the index client sees it.
#pragma once

#include <string>

namespace duckdb {

class ClientContext;

enum class SqlPathUse {
	//! read: an index folder, a bundle file or a glob of them
	READ,
	//! written: a COPY target, a clone destination
	WRITE
};

//! The checked location the client is given:
//! - "s3://" URLs unchanged (refused for a tenant without an S3 secret of its own);
//! - other schemes refused;
//! - local paths mapped for a tenant, made canonical (links resolved) and checked against the
//!   connection's file access rules (external access, allowed directories);
//! - globs checked on the folder before the first wildcard; ".." after it is refused.
//! Refusals are PermissionException.
std::string MapSqlPath(ClientContext &context, const std::string &path, SqlPathUse use);

} // namespace duckdb
