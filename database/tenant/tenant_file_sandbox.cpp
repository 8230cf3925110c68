// The file sandbox of tenant connections: every local path a tenant hands to the connection's file
// system is mapped under its base directory, then resolved through symbolic links and refused when its
// real form leaves the real base directory. The resolved path is the one that is opened.

#include "database/tenant/tenant_names.hpp"

#include "duckdb/common/error_data.hpp"
#include "duckdb/common/exception.hpp"
#include "duckdb/common/file_opener.hpp"
#include "duckdb/common/opener_file_system.hpp"
#include "duckdb/common/string_util.hpp"
#include "duckdb/main/client_context.hpp"
#include "duckdb/main/client_data.hpp"
#include "duckdb/main/extension_helper.hpp"
#include "duckdb/main/tenant/tenant_hooks.hpp"
#include "duckdb/main/tenant/tenant_statement_hooks.hpp"

#include <cctype>
#include <cerrno>
#include <filesystem>
#include <climits>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace duckdb {

namespace {

bool IsRemotePath(const string &path) {
	static const char *const prefixes[] = {"http://", "https://", "s3://",  "s3a://",  "s3n://",  "gcs://",
	                                       "gs://",   "r2://",    "azure://", "az://", "abfss://", "hf://"};
	for (auto prefix : prefixes) {
		if (StringUtil::StartsWith(path, prefix)) {
			return true;
		}
	}
	return false;
}

// Database types whose ATTACH path is a connection string or a catalog name rather than a file: their
// names are kept apart by the tenant prefix (TenantTypedAttachPath), and their extensions load for no tenant.
bool IsConnectionStringType(const string &type) {
	for (auto name : {"ducklake", "postgres", "mysql"}) {
		if (StringUtil::CIEquals(type, name)) {
			return true;
		}
	}
	return false;
}

string WithSeparator(const string &base) {
	return StringUtil::EndsWith(base, "/") ? base : base + "/";
}

// The tenant of the opener's connection, or null when the opener has no client context or no tenant.
TenantContext *OpenerTenant(optional_ptr<FileOpener> opener) {
	if (!opener) {
		return nullptr;
	}
	auto context = opener->TryGetClientContext();
	if (!context) {
		return nullptr;
	}
	auto &tenant = TenantContext::Get(*context);
	return tenant.HasTenant() ? &tenant : nullptr;
}

bool IsSandboxed(const TenantContext *tenant) {
	return tenant && !tenant->base_path.empty();
}

string Realpath(const string &path, bool &exists_unresolved) {
	exists_unresolved = false;
	char buffer[PATH_MAX];
	if (::realpath(path.c_str(), buffer)) {
		return string(buffer);
	}
	struct stat info;
	// something is there that cannot be resolved (a dangling link, a loop, no permission)
	exists_unresolved = ::lstat(path.c_str(), &info) == 0;
	return string();
}

// The real form of an absolute path: the longest existing prefix with its links resolved, then the rest
// as written. Empty when an existing part cannot be resolved (a dangling or looping link): such a path
// could be opened through the link, so it is never treated as contained.
string RealForm(const string &path) {
	string prefix = path;
	while (StringUtil::EndsWith(prefix, "/") && prefix.size() > 1) {
		prefix.pop_back();
	}
	string rest;
	while (true) {
		bool exists_unresolved;
		auto real = Realpath(prefix, exists_unresolved);
		if (!real.empty()) {
			if (rest.empty()) {
				return real;
			}
			return WithSeparator(real) + rest;
		}
		if (exists_unresolved) {
			return string();
		}
		auto slash = prefix.rfind('/');
		if (slash == string::npos || prefix == "/") {
			return path;
		}
		auto segment = prefix.substr(slash + 1);
		rest = rest.empty() ? segment : segment + "/" + rest;
		prefix = slash == 0 ? string("/") : prefix.substr(0, slash);
	}
}

bool IsPathCharacter(char c) {
	return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.' ||
	       static_cast<unsigned char>(c) >= 0x80;
}

bool IsWithin(const string &path, const string &base) {
	if (path == base) {
		return true;
	}
	auto with_separator = WithSeparator(base);
	return path.size() >= with_separator.size() && path.compare(0, with_separator.size(), with_separator) == 0;
}

// The mapped path resolved through its links; empty when its real form leaves the real base.
string ResolveContained(const TenantContext &tenant, const string &path) {
	if (tenant.base_path.empty()) {
		return tenant.ResolveDatabasePath(path); // refuses: there is no base to map under
	}
	auto real_base = RealForm(tenant.base_path);
	if (real_base.empty()) {
		return string();
	}
	// A path under the real base (when that differs from the configured one) is a path this sandbox
	// handed out before, from a glob or a listing: it is resolved as it is, not mapped a second time.
	auto in_real_base = real_base != tenant.base_path && IsWithin(path, real_base);
	auto real = RealForm(in_real_base ? path : tenant.ResolveDatabasePath(path));
	if (real.empty() || !IsWithin(real, real_base)) {
		return string();
	}
	return real;
}

// Every file a glob pattern matches now, each resolved through its links, must lie under the real base:
// a pattern is expanded again wherever it is read, and a listing that binds a view over it would show
// what an outside file holds.
void CheckPatternMatchesContained(const TenantContext &tenant, const string &written, const string &pattern) {
	if (!FileSystem::HasGlob(pattern)) {
		return;
	}
	auto local = FileSystem::CreateLocal();
	for (auto &match : local->Glob(pattern)) {
		if (ResolveContained(tenant, match.path).empty()) {
			throw PermissionException("Path \"%s\" matches a file outside the tenant's base path", written);
		}
	}
}

// `text` with every path under `base` shown relative to it ("/" for the base itself), as listings show it.
string ShownRelativeTo(const string &text, const string &base) {
	if (base.empty() || base == "/") {
		return text;
	}
	auto trimmed = base;
	while (trimmed.size() > 1 && trimmed.back() == '/') {
		trimmed.pop_back();
	}
	string shown;
	string::size_type from = 0;
	while (true) {
		auto at = text.find(trimmed, from);
		if (at == string::npos) {
			shown += text.substr(from);
			return shown;
		}
		auto after = at + trimmed.size();
		shown += text.substr(from, at - from);
		if (after < text.size() && text[after] == '/') {
			// the rest of the path follows
		} else if (after == text.size() || !IsPathCharacter(text[after])) {
			shown += "/";
		} else {
			// a longer name that merely starts like the base ("/data/eve2")
			shown += trimmed;
		}
		from = after;
	}
}

string StripBase(const string &path, const string &base) {
	auto with_separator = WithSeparator(base);
	if (path.size() >= with_separator.size() && path.compare(0, with_separator.size(), with_separator) == 0) {
		return "/" + path.substr(with_separator.size());
	}
	if (path == base) {
		return "/";
	}
	return string();
}

} // namespace

string AbsoluteBasePath(const string &path) {
	if (path.empty() || path[0] == '/') {
		return path;
	}
	char buffer[PATH_MAX];
	if (!::getcwd(buffer, sizeof(buffer))) {
		throw IOException("Cannot make the base path \"%s\" absolute: the working directory is unknown", path);
	}
	return (std::filesystem::path(buffer) / path).lexically_normal().string();
}

string TenantContext::ResolveDatabasePath(const string &path) const {
	if (tenant_id.empty()) {
		return path;
	}
	if (base_path.empty()) {
		throw PermissionException("File-based database access requires vesperline.base_path to be configured. Use "
		                          "in-memory databases (ATTACH '' AS name) or configure a base path.");
	}
	auto base = WithSeparator(base_path);
	if (path == base_path) {
		return path;
	}
	string remainder = path;
	if (path.size() >= base.size() && path.compare(0, base.size(), base) == 0) {
		remainder = path.substr(base.size());
	}
	// "\" separates as well: the local file system's glob splits patterns at it
	vector<string> kept;
	string segment;
	auto flush = [&]() {
		if (segment.empty() || segment == ".") {
		} else if (segment == "..") {
			if (!kept.empty()) {
				kept.pop_back();
			}
		} else {
			kept.push_back(segment);
		}
		segment.clear();
	};
	for (char c : remainder) {
		if (c == '/' || c == '\\') {
			flush();
		} else {
			segment += c;
		}
	}
	flush();
	return base + StringUtil::Join(kept, "/");
}

bool OpenerFileSystem::IsTenantWithoutBasePath(const string &path) {
	auto tenant = OpenerTenant(GetOpener());
	return tenant && tenant->base_path.empty() && !IsRemotePath(path);
}

string OpenerFileSystem::TranslateTenantPath(const string &path, FileType type) {
	auto tenant = OpenerTenant(GetOpener());
	if (!IsSandboxed(tenant) || IsRemotePath(path)) {
		return path;
	}
	auto resolved = ResolveContained(*tenant, path);
	if (resolved.empty()) {
		throw PermissionException("Cannot access %s \"%s\" - the path resolves outside the tenant's base path",
		                          type == FileType::FILE_TYPE_DIR ? "directory" : "file", path);
	}
	return resolved;
}

bool OpenerFileSystem::TenantMayList(const string &path, const string &name) {
	auto tenant = OpenerTenant(GetOpener());
	if (!IsSandboxed(tenant) || IsRemotePath(path)) {
		return true;
	}
	auto full = name.empty() ? path : WithSeparator(path) + name;
	auto real = RealForm(full);
	auto real_base = RealForm(tenant->base_path);
	return !real.empty() && !real_base.empty() && IsWithin(real, real_base);
}

string OpenerFileSystem::GetHomeDirectory() {
	auto tenant = OpenerTenant(GetOpener());
	if (IsSandboxed(tenant)) {
		return tenant->base_path;
	}
	return GetDefaultHomeDirectory();
}

void TenantRefuseLocalAccess(const string &path, bool directory) {
	throw PermissionException("Cannot access %s \"%s\" - local file access for tenant connections requires "
	                          "vesperline.base_path to be configured; files are then accessed under the tenant's own "
	                          "base path",
	                          directory ? "directory" : "file", path);
}

string StripTenantBasePath(ClientContext &context, const string &path) {
	auto &tenant = TenantContext::Get(context);
	if (!IsSandboxed(&tenant)) {
		return path;
	}
	auto stripped = StripBase(path, tenant.base_path);
	if (!stripped.empty()) {
		return stripped;
	}
	auto real_base = RealForm(tenant.base_path);
	if (!real_base.empty() && real_base != tenant.base_path) {
		stripped = StripBase(path, real_base);
		if (!stripped.empty()) {
			return stripped;
		}
	}
	return path;
}

string TenantShownDatabasePath(ClientContext &context, const string &path) {
	auto &tenant = TenantContext::Get(context);
	if (!tenant.HasTenant()) {
		return path;
	}
	// a tenant sees where its own files are under its base path, and nothing of other paths on the host
	auto shown = IsSandboxed(&tenant) ? StripTenantBasePath(context, path) : path;
	return shown == path ? string() : shown;
}

string TenantResolveAttachPath(ClientContext &context, const string &path, bool type_given) {
	auto &tenant = TenantContext::Get(context);
	if (!tenant.HasTenant() || path.empty() || StringUtil::StartsWith(path, ":memory:") || IsRemotePath(path)) {
		return path;
	}
	// Every local path goes through the sandbox, whatever opens it: a "type:" prefix (the engine's own
	// file views, a storage of an extension already loaded) keeps its prefix in front of the mapped path.
	string prefix;
	auto local = path;
	if (!type_given) {
		auto extension = ExtensionHelper::ExtractExtensionPrefixFromPath(path);
		if (!extension.empty()) {
			if (IsConnectionStringType(extension)) {
				return path;
			}
			local = path.substr(extension.size() + 1);
			// the engine drops a "duckdb:" prefix and opens the rest as a local file
			if (ExtensionHelper::ApplyExtensionAlias(extension) != "duckdb") {
				prefix = path.substr(0, extension.size() + 1);
			}
			if (local.empty() || StringUtil::StartsWith(local, ":memory:") || IsRemotePath(local)) {
				return prefix + local;
			}
		}
	}
	auto resolved = ResolveContained(tenant, local);
	if (resolved.empty()) {
		throw PermissionException("Path \"%s\" resolves outside the tenant's base path", path);
	}
	CheckPatternMatchesContained(tenant, path, resolved);
	return prefix + resolved;
}

bool TenantBindsFileView(ClientContext &context, const string &attaching_identity) {
	return TenantContext::Get(context).tenant_id == attaching_identity;
}

void TenantShowError(const ClientContext &context, ErrorData &error) {
	if (!context.client_data) {
		return;
	}
	auto &tenant = context.client_data->tenant_context;
	if (!tenant.HasTenant() || !IsSandboxed(&tenant)) {
		return;
	}
	auto message = error.RawMessage();
	for (auto &base : vector<string> {tenant.base_path, RealForm(tenant.base_path)}) {
		message = ShownRelativeTo(message, base);
	}
	if (message == error.RawMessage()) {
		return;
	}
	ErrorData shown(error.Type(), message);
	auto position = error.ExtraInfo().find("position");
	if (position != error.ExtraInfo().end()) {
		shown.AddQueryLocation(optional_idx(std::stoull(position->second)));
	}
	error = std::move(shown);
}

void TenantCheckAdminView(ClientContext &context, const char *name) {
	if (TenantContext::Get(context).HasTenant()) {
		throw PermissionException("Only admin can view %s", name);
	}
}

} // namespace duckdb
