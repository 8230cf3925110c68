// The file sandbox of tenant connections: every local path a tenant hands to the connection's file
// system is mapped under its base directory, then resolved beneath it (PathBeneath) and refused when it
// leads outside. The resolved path is the one the file system is given; its local calls resolve it
// beneath the base once more as they make them (tenant_local_calls).

#include "database/tenant/path_beneath.hpp"
#include "database/tenant/tenant_names.hpp"
#include "database/tenant/tenant_paths.hpp"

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

bool IsPathCharacter(char c) {
	return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.' ||
	       static_cast<unsigned char>(c) >= 0x80;
}

// The part of a tenant's `path` below its base, as the mapping places it: a path under the real base
// (when that differs from the configured one) is a path this sandbox handed out before, from a glob or a
// listing, and is taken as it is rather than mapped a second time.
string BelowBase(const string &base_path, const string &real_base, const string &path) {
	string below;
	if (real_base != base_path && PathBelow(path, real_base, below)) {
		return below;
	}
	PathBelow(MapUnderBase(base_path, path), base_path, below);
	return below;
}

// A tenant without a base path has no folder to map its paths under: it reaches no local file.
[[noreturn]] void RefuseWithoutBasePath() {
	throw PermissionException("File-based database access requires vesperline.base_path to be configured. Use "
	                          "in-memory databases (ATTACH '' AS name) or configure a base path.");
}

// The mapped path resolved beneath the base; empty when it leads outside or cannot be resolved.
string ResolveContained(const string &base_path, const string &path) {
	auto real_base = RealForm(base_path);
	if (real_base.empty()) {
		return string();
	}
	auto walk = PathBeneath::Resolve(base_path, real_base, BelowBase(base_path, real_base, path));
	return walk.Inside() ? walk.RealPath() : string();
}

// Every file a glob pattern matches now, each resolved through its links, must lie under the real base:
// a pattern is expanded again wherever it is read, and a listing that binds a view over it would show
// what an outside file holds.
void CheckPatternMatchesContained(const string &base_path, const string &written, const string &pattern) {
	if (!FileSystem::HasGlob(pattern)) {
		return;
	}
	auto local = FileSystem::CreateLocal();
	for (auto &match : local->Glob(pattern)) {
		if (ResolveContained(base_path, match.path).empty()) {
			throw PermissionException("Path \"%s\" matches a file outside the tenant's base path", written);
		}
	}
}

// `path` (written as `written`) resolved beneath the base, or refused.
string ResolveNamedPath(const string &base_path, const string &path, const string &written) {
	if (base_path.empty()) {
		RefuseWithoutBasePath();
	}
	auto resolved = ResolveContained(base_path, path);
	if (resolved.empty()) {
		throw PermissionException("Path \"%s\" resolves outside the tenant's base path", written);
	}
	CheckPatternMatchesContained(base_path, written, resolved);
	return resolved;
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

TenantContext *SandboxedTenant(optional_ptr<FileOpener> opener) {
	auto tenant = OpenerTenant(opener);
	return IsSandboxed(tenant) ? tenant : nullptr;
}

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

string MapUnderBase(const string &base_path, const string &path) {
	auto base = WithSeparator(base_path);
	if (path == base_path) {
		return path;
	}
	string remainder = path;
	if (path == "~" || StringUtil::StartsWith(path, "~/")) {
		// the tenant's home is its base, as the file system's home directory is
		remainder = path.substr(1);
	} else if (path.size() >= base.size() && path.compare(0, base.size(), base) == 0) {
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

string ResolveTenantPath(const string &base_path, const string &path) {
	return ResolveNamedPath(base_path, path, path);
}

string TenantContext::ResolveDatabasePath(const string &path) const {
	if (tenant_id.empty()) {
		return path;
	}
	if (base_path.empty()) {
		RefuseWithoutBasePath();
	}
	return MapUnderBase(base_path, path);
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
	auto resolved = ResolveContained(tenant->base_path, path);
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
	auto real_base = RealForm(tenant->base_path);
	string below;
	if (!PathBelowBase(full, tenant->base_path, real_base, below)) {
		return false;
	}
	return PathBeneath::Resolve(tenant->base_path, real_base, below).Inside();
}

string OpenerFileSystem::ExpandPath(const string &path) {
	// a tenant's "~" is its base: the sandbox maps it there, and the path keeps the form the tenant wrote
	if (OpenerTenant(GetOpener())) {
		return path;
	}
	return FileSystem::ExpandPath(path, GetOpener());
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
	return prefix + ResolveNamedPath(tenant.base_path, local, path);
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
