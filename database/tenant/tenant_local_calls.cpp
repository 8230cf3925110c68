// The local file system's calls that open, create, remove or rename a file, made for a tenant connection
// with a base path beneath that base: the path (which the sandbox already mapped and resolved) is walked
// again through descriptors as the call is made, and the call works on the folder the walk reached, so a
// folder swapped for a link after the sandbox's check cannot send it elsewhere. Opens never follow a link
// at the last component (the walk has followed every link that stays inside). Every other caller gets the
// plain system call.

#include "database/tenant/path_beneath.hpp"
#include "database/tenant/tenant_paths.hpp"

#include "duckdb/common/exception.hpp"
#include "duckdb/main/tenant/tenant_context.hpp"
#include "duckdb/main/tenant/tenant_local_calls.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace duckdb {

namespace {

// Where a call on `path` is made: a folder descriptor and a name in it (AT_FDCWD and the path itself for
// a path the sandbox did not hand out, or for the base itself).
struct Placement {
	PathBeneath walk;
	int folder = AT_FDCWD;
	std::string name;
	//! more than the last component is missing: the call fails with ENOENT
	bool missing = false;
};

Placement Place(optional_ptr<FileOpener> opener, const char *path, bool follow_last) {
	Placement placement;
	placement.name = path;
	auto tenant = SandboxedTenant(opener);
	if (!tenant) {
		return placement;
	}
	auto real_base = RealForm(tenant->base_path);
	std::string below;
	if (real_base.empty() || !PathBelowBase(path, tenant->base_path, real_base, below) || below.empty()) {
		return placement;
	}
	placement.walk = PathBeneath::Resolve(tenant->base_path, real_base, below, follow_last);
	if (!placement.walk.Inside()) {
		throw PermissionException("Cannot access file \"%s\" - the path resolves outside the tenant's base path",
		                          std::string(path));
	}
	placement.missing = !placement.walk.LastInFolder(placement.folder, placement.name);
	return placement;
}

bool FailMissing(const Placement &placement) {
	if (placement.missing) {
		errno = ENOENT;
		return true;
	}
	return false;
}

} // namespace

int TenantOpenLocal(optional_ptr<FileOpener> opener, const char *path, int flags, unsigned mode) {
	auto placement = Place(opener, path, true);
	if (FailMissing(placement)) {
		return -1;
	}
	if (placement.folder == AT_FDCWD) {
		return ::open(path, flags, mode);
	}
	return ::openat(placement.folder, placement.name.c_str(), flags | O_NOFOLLOW, mode);
}

int TenantRemoveLocal(optional_ptr<FileOpener> opener, const char *path) {
	auto placement = Place(opener, path, false);
	if (FailMissing(placement)) {
		return -1;
	}
	// as remove(3): a file is unlinked, an empty folder removed
	auto result = ::unlinkat(placement.folder, placement.name.c_str(), 0);
	if (result != 0 && errno == EISDIR) {
		result = ::unlinkat(placement.folder, placement.name.c_str(), AT_REMOVEDIR);
	}
	return result;
}

int TenantRenameLocal(optional_ptr<FileOpener> opener, const char *source, const char *target) {
	auto from = Place(opener, source, false);
	auto to = Place(opener, target, false);
	if (FailMissing(from) || FailMissing(to)) {
		return -1;
	}
	return ::renameat(from.folder, from.name.c_str(), to.folder, to.name.c_str());
}

int TenantMkdirLocal(optional_ptr<FileOpener> opener, const char *path, unsigned mode) {
	auto placement = Place(opener, path, false);
	if (FailMissing(placement)) {
		return -1;
	}
	return ::mkdirat(placement.folder, placement.name.c_str(), mode);
}

} // namespace duckdb
