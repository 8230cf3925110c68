#include "database/quarrix_extension/sql_paths.hpp"

#include "database/quarrix_extension/s3_config.hpp"
#include "database/tenant/tenant_paths.hpp"

#include "duckdb/common/exception.hpp"
#include "duckdb/common/file_system.hpp"
#include "duckdb/common/opener_file_system.hpp"
#include "duckdb/common/string_util.hpp"
#include "duckdb/main/client_context.hpp"
#include "duckdb/main/tenant/tenant_context.hpp"

#include <cctype>
#include <climits>
#include <cstdlib>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

namespace duckdb {

namespace {

bool HasScheme(const std::string &path) {
	if (path.empty() || !std::isalpha(static_cast<unsigned char>(path[0]))) {
		return false;
	}
	for (idx_t i = 1; i < path.size(); i++) {
		auto c = static_cast<unsigned char>(path[i]);
		if (c == ':') {
			return path.compare(i, 3, "://") == 0;
		}
		if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') {
			return false;
		}
	}
	return false;
}

vector<string> Segments(const std::string &path) {
	vector<string> out;
	for (auto &segment : StringUtil::Split(path, '/')) {
		if (!segment.empty()) {
			out.push_back(segment);
		}
	}
	return out;
}

bool HasParentSegment(const std::string &path) {
	for (auto &segment : Segments(path)) {
		if (segment == "..") {
			return true;
		}
	}
	return false;
}

std::string Absolute(const std::string &path) {
	if (!path.empty() && path[0] == '/') {
		return path;
	}
	char buffer[PATH_MAX];
	if (!::getcwd(buffer, sizeof(buffer))) {
		throw IOException("Cannot resolve the path \"%s\": the working directory is unknown", path);
	}
	return std::string(buffer) + "/" + path;
}

// The path with every link of its existing part resolved; the part that does not exist yet (a COPY
// target) is appended as written, which must not climb out with "..".
std::string Canonical(const std::string &shown, const std::string &absolute) {
	std::string prefix = absolute;
	while (prefix.size() > 1 && prefix.back() == '/') {
		prefix.pop_back();
	}
	vector<string> rest;
	while (true) {
		char buffer[PATH_MAX];
		if (::realpath(prefix.c_str(), buffer)) {
			std::string out = buffer;
			for (auto it = rest.rbegin(); it != rest.rend(); ++it) {
				if (*it == "..") {
					throw PermissionException("Cannot use the path \"%s\": \"..\" follows a part that does not exist",
					                          shown);
				}
				if (*it == ".") {
					continue;
				}
				out += (out == "/" ? "" : "/") + *it;
			}
			return out;
		}
		struct stat info;
		if (::lstat(prefix.c_str(), &info) == 0) {
			// present but not resolvable: a dangling or looping link, or a folder we may not enter
			throw PermissionException("Cannot use the path \"%s\": \"%s\" cannot be resolved", shown, prefix);
		}
		auto slash = prefix.rfind('/');
		if (slash == std::string::npos || prefix == "/") {
			throw PermissionException("Cannot use the path \"%s\": it cannot be resolved", shown);
		}
		auto segment = prefix.substr(slash + 1);
		if (!segment.empty()) {
			rest.push_back(segment);
		}
		prefix = slash == 0 ? std::string("/") : prefix.substr(0, slash);
	}
}

bool IsDirectory(const std::string &path) {
	struct stat info;
	return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The connection's own file access rules (external access, allowed directories and paths, tenant
// connections without a base path).
void VerifyAccess(ClientContext &context, const std::string &path, bool directory) {
	auto &fs = FileSystem::GetFileSystem(context);
	auto opener_fs = dynamic_cast<OpenerFileSystem *>(&fs);
	if (!opener_fs) {
		return;
	}
	if (directory) {
		opener_fs->VerifyCanAccessDirectory(path);
	} else {
		opener_fs->VerifyCanAccessFile(path);
	}
}

// A local path as the client is to open it, and allowed. A path named by a tenant (`tenant_base` set) is
// mapped under that base and resolved beneath it; any other is made canonical.
std::string MapLocalPath(ClientContext &context, const std::string &path, bool force_directory,
                         const std::string *tenant_base) {
	std::string resolved;
	if (tenant_base) {
		auto local = path;
		// ":memory:" means nothing to the client: a relative file of that name, under the base
		if (StringUtil::StartsWith(local, ":memory:")) {
			local = "./" + local;
		}
		resolved = ResolveTenantPath(*tenant_base, local);
	} else {
		resolved = Canonical(path, Absolute(path));
	}
	VerifyAccess(context, resolved, force_directory || IsDirectory(resolved));
	return resolved;
}

bool IsGlob(const std::string &path) {
	// the client opens a ".bundle" path as it is written, wildcards included
	return path.find_first_of("*?[") != std::string::npos && !StringUtil::EndsWith(path, ".bundle");
}

std::string MapGlob(ClientContext &context, const std::string &path, const std::string *tenant_base) {
	auto wildcard = path.find_first_of("*?[");
	auto slash = path.rfind('/', wildcard);
	std::string directory = slash == std::string::npos ? std::string(".") : path.substr(0, slash == 0 ? 1 : slash);
	std::string pattern = slash == std::string::npos ? path : path.substr(slash + 1);
	if (HasParentSegment(pattern)) {
		throw PermissionException("Cannot use the pattern \"%s\": \"..\" after a wildcard is not allowed", path);
	}
	auto mapped = MapLocalPath(context, directory, true, tenant_base);
	auto result = (mapped == "/" ? mapped : mapped + "/") + pattern;
	// Every index the pattern reaches now must be allowed as well: a link below the folder may lead
	// elsewhere. The client expands the same pattern with the same rules.
	glob_t matches {};
	auto rc = ::glob(result.c_str(), GLOB_NOSORT, nullptr, &matches);
	vector<string> found;
	if (rc == 0) {
		for (size_t i = 0; i < matches.gl_pathc; i++) {
			found.emplace_back(matches.gl_pathv[i]);
		}
	}
	::globfree(&matches);
	for (auto &match : found) {
		MapLocalPath(context, match, false, tenant_base);
	}
	return result;
}

// Remote access follows the same external-access rules as DuckDB's own remote reads, and a tenant reaches
// object storage only with a secret of its own.
void CheckS3Use(ClientContext &context, const std::string &path) {
	VerifyAccess(context, path, false);
	if (TenantContext::Get(context).HasTenant() && !S3ConfigFromSecrets(context, path).has_credentials) {
		throw PermissionException("Cannot use \"%s\": tenant connections need an S3 secret of their own; the "
		                          "host's default credentials are never used",
		                          path);
	}
}

std::string MapSqlPathFor(ClientContext &context, const std::string &path, SqlPathUse use,
                          const std::string *tenant_base) {
	if (path.empty()) {
		throw InvalidInputException("An index path must not be empty");
	}
	if (path.find('\0') != std::string::npos) {
		throw InvalidInputException("An index path must not contain a NUL byte");
	}
	if (StringUtil::StartsWith(path, "s3://")) {
		CheckS3Use(context, path);
		return path;
	}
	if (HasScheme(path)) {
		throw PermissionException("Cannot use \"%s\": only local paths and s3:// URLs are supported", path);
	}
	if (use == SqlPathUse::READ && IsGlob(path)) {
		return MapGlob(context, path, tenant_base);
	}
	return MapLocalPath(context, path, use == SqlPathUse::WRITE, tenant_base);
}

// The base of the connection's tenant, or null for a connection without a tenant.
const std::string *TenantBase(ClientContext &context) {
	auto &tenant = TenantContext::Get(context);
	return tenant.HasTenant() ? &tenant.base_path : nullptr;
}

} // namespace

std::string MapSqlPath(ClientContext &context, const std::string &path, SqlPathUse use) {
	return MapSqlPathFor(context, path, use, TenantBase(context));
}

SqlPath NameSqlPath(ClientContext &context, const std::string &path, SqlPathUse use) {
	SqlPath named;
	named.written = path;
	named.use = use;
	auto base = TenantBase(context);
	if (base) {
		named.tenant_base = *base;
	}
	named.checked = MapSqlPathFor(context, path, use, base);
	return named;
}

std::string CheckSqlPathAtUse(ClientContext &context, const SqlPath &path) {
	if (StringUtil::StartsWith(path.checked, "s3://")) {
		CheckS3Use(context, path.checked);
		return path.checked;
	}
	if (path.tenant_base.empty()) {
		return path.checked;
	}
	return MapSqlPathFor(context, path.written, path.use, &path.tenant_base);
}

} // namespace duckdb
