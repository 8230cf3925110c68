#pragma once
// The paths a tenant names: mapped under its base path, then resolved beneath the base at the moment of
// each use. Used by the file sandbox, the local file calls of tenant connections and the index paths of
// the quarrix extension.

#include "duckdb/common/optional_ptr.hpp"

#include <string>

namespace duckdb {

class FileOpener;
class TenantContext;

//! `path` as a tenant with base `base_path` names it, mapped under the base: a leading "~" is the base,
//! ".." never climbs above it, and a path already under the base keeps its place there.
std::string MapUnderBase(const std::string &base_path, const std::string &path);

//! The real path of `path` named by a tenant with base `base_path`: mapped, then resolved beneath the base
//! now, links followed only while they stay inside; every match of a pattern must lie inside too. Throws
//! PermissionException "Path "<path>" resolves outside the tenant's base path" (or the pattern's refusal),
//! or, for an empty base (a tenant without a base path), the refusal of all file access.
std::string ResolveTenantPath(const std::string &base_path, const std::string &path);

//! The tenant of the opener's connection when it has a base path (its file access is sandboxed), or null.
TenantContext *SandboxedTenant(optional_ptr<FileOpener> opener);

} // namespace duckdb
