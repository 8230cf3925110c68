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
//! - local paths of a tenant mapped under its base and resolved beneath it (links followed only while
//!   they stay inside), other local paths made canonical (links resolved); either checked against the
//!   connection's file access rules (external access, allowed directories);
//! - globs checked on the folder before the first wildcard; ".." after it is refused.
//! Refusals are PermissionException.
std::string MapSqlPath(ClientContext &context, const std::string &path, SqlPathUse use);

//! A location as a statement named it, kept so that every later use checks it again (a stored answer
//! could name whatever a link swapped in since points at).
struct SqlPath {
	//! as the statement wrote it
	std::string written;
	SqlPathUse use = SqlPathUse::READ;
	//! the base path of the tenant that named it, beneath which it is resolved at every use; empty when
	//! the connection that named it had no tenant
	std::string tenant_base;
	//! the location as checked when it was named
	std::string checked;

	//! A tenant's local path, resolved anew beneath its base at each use: what a link swapped in since may
	//! change. An "s3://" URL and a path named without a tenant are the ones checked then.
	bool ResolvedAtEachUse() const {
		return !tenant_base.empty() && checked.rfind("s3://", 0) != 0;
	}
};

//! Checks `path` now (MapSqlPath) and keeps what a later check needs.
SqlPath NameSqlPath(ClientContext &context, const std::string &path, SqlPathUse use);

//! The location to hand the client for this use by `context`'s connection, checked again: a tenant's
//! local path resolved anew beneath the base it was named under, an "s3://" URL against the using
//! connection's secrets and access rules; a path named without a tenant is the one checked then.
std::string CheckSqlPathAtUse(ClientContext &context, const SqlPath &path);

} // namespace duckdb
