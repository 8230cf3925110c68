/*
 * Resolves a tenant's path beneath a base folder and tells whether one path lies in another.
 * Resolve works off a queue of components: one that exists is opened relative to the one before it
 * and joins the chain, a link is replaced in the queue by the parts of its target, and from the
 * first missing one on names are kept as text. RealPath and LastInFolder read the chain and rest
 * that this leaves behind. Resolve needs the base's real name from the caller, and RealForm is
 * what yields it.
 */
#include "database/tenant/path_beneath.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <deque>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace duckdb {

namespace {

// As many links as the kernel follows in one path.
constexpr int kMaxLinks = 40;

// Empty parts are dropped, so "/a//b/" and "a/b" both give "a", "b". A leading slash therefore
// means nothing to Resolve.
std::deque<std::string> Components(const std::string &path) {
	std::deque<std::string> parts;
	std::string part;
	for (char c : path) {
		if (c == '/') {
			if (!part.empty()) {
				parts.push_back(std::move(part));
			}
			part.clear();
		} else {
			part += c;
		}
	}
	if (!part.empty()) {
		parts.push_back(std::move(part));
	}
	return parts;
}

bool ReadLink(int link_fd, std::string &target) {
	char buffer[PATH_MAX];
	// an empty name reads the link the descriptor itself stands for
	auto length = ::readlinkat(link_fd, "", buffer, sizeof(buffer));
	// readlinkat cuts a long target off without an error, so a completely filled buffer may hold
	// only part of it and counts as a failure.
	if (length < 0 || static_cast<size_t>(length) >= sizeof(buffer)) {
		return false;
	}
	target.assign(buffer, static_cast<size_t>(length));
	return true;
}

std::string Realpath(const std::string &path, bool &exists_unresolved) {
	exists_unresolved = false;
	char buffer[PATH_MAX];
	if (::realpath(path.c_str(), buffer)) {
		return std::string(buffer);
	}
	struct stat info;
	// something is there that cannot be resolved (a dangling link, a loop, no permission)
	exists_unresolved = ::lstat(path.c_str(), &info) == 0;
	return std::string();
}

std::string Joined(const std::string &folder, const std::string &name) {
	if (folder.empty() || folder.back() == '/') {
		return folder + name;
	}
	return folder + "/" + name;
}

} // namespace

// Compares names as text and does not look at the disk. The separator is part of the comparison,
// so "/data/ab" does not lie in "/data/a". On false `below` is left as it was, which lets
// PathBelowBase try a second folder.
bool PathBelow(const std::string &path, const std::string &folder, std::string &below) {
	auto trimmed = folder;
	while (trimmed.size() > 1 && trimmed.back() == '/') {
		trimmed.pop_back();
	}
	if (path == trimmed) {
		below.clear();
		return true;
	}
	auto with_separator = trimmed == "/" ? trimmed : trimmed + "/";
	if (path.size() > with_separator.size() && path.compare(0, with_separator.size(), with_separator) == 0) {
		below = path.substr(with_separator.size());
		return true;
	}
	return false;
}

bool PathBelowBase(const std::string &path, const std::string &base, const std::string &real_base,
                   std::string &below) {
	return PathBelow(path, real_base, below) || PathBelow(path, base, below);
}

// Cuts components off the end until realpath accepts what is left, then puts them back. If
// "/base/link" leads to "/other" and "x" is missing there, "/base/link/x/y" is cut twice and
// becomes "/other/x/y".
std::string RealForm(const std::string &path) {
	std::string prefix = path;
	while (prefix.size() > 1 && prefix.back() == '/') {
		prefix.pop_back();
	}
	std::string rest;
	while (true) {
		bool exists_unresolved;
		auto real = Realpath(prefix, exists_unresolved);
		if (!real.empty()) {
			return rest.empty() ? real : Joined(real, rest);
		}
		if (exists_unresolved) {
			return std::string();
		}
		auto slash = prefix.rfind('/');
		// Nothing is left to cut, as with a relative path whose first part is missing, so the path
		// goes back as written.
		if (slash == std::string::npos || prefix == "/") {
			return path;
		}
		auto segment = prefix.substr(slash + 1);
		rest = rest.empty() ? segment : segment + "/" + rest;
		prefix = slash == 0 ? std::string("/") : prefix.substr(0, slash);
	}
}

PathBeneath PathBeneath::Resolve(const std::string &base, const std::string &real_base, const std::string &relative,
                                 bool follow_last) {
	PathBeneath result;
	result.real_base = real_base;
	if (result.real_base.empty()) {
		result.outcome = Outcome::UNRESOLVABLE;
		return result;
	}
	// O_PATH gives a handle on the place without opening the folder for reading. If the base
	// cannot be opened, the descriptor stays invalid and the components below are only collected
	// as text.
	result.base_fd = plat::UniqueFd(::open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
	auto pending = Components(relative);
	int links = 0;
	while (!pending.empty()) {
		auto name = std::move(pending.front());
		pending.pop_front();
		if (name == ".") {
			continue;
		}
		if (!result.rest.empty() || !result.base_fd.valid()) {
			// below a missing component the path is only text; climbing back out of it is not resolvable
			if (name == "..") {
				result.outcome = Outcome::UNRESOLVABLE;
				return result;
			}
			result.rest.push_back(std::move(name));
			continue;
		}
		if (name == "..") {
			// Links never enter the chain, so its last entry is a real folder and dropping it
			// leads to the true parent. With an empty chain the walk stands at the base, and a
			// step up would leave it.
			if (result.chain.empty()) {
				result.outcome = Outcome::OUTSIDE;
				return result;
			}
			result.chain.pop_back();
			continue;
		}
		if (pending.empty() && !follow_last) {
			result.rest.push_back(std::move(name));
			continue;
		}
		const int folder = result.chain.empty() ? result.base_fd.get() : result.chain.back().fd.get();
		// O_PATH together with O_NOFOLLOW opens a link itself instead of its target, so the fstat
		// below can recognise it. Only this one name is looked up, in a folder that is already
		// held open.
		plat::UniqueFd entry(::openat(folder, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
		if (!entry.valid()) {
			// ENOTDIR means that the component before was a file; nothing can exist below it, so
			// the name counts as missing. Other errors, such as a lack of permission, leave open
			// what is there.
			if (errno == ENOENT || errno == ENOTDIR) {
				result.rest.push_back(std::move(name));
				continue;
			}
			result.outcome = Outcome::UNRESOLVABLE;
			return result;
		}
		struct stat info;
		if (::fstat(entry.get(), &info) != 0) {
			result.outcome = Outcome::UNRESOLVABLE;
			return result;
		}
		if (!S_ISLNK(info.st_mode)) {
			result.chain.push_back(Entry {std::move(entry), std::move(name)});
			continue;
		}
		std::string target;
		// Counts links over the whole walk, not per component: two links that point at each other
		// end here at the 41st.
		if (++links > kMaxLinks || !ReadLink(entry.get(), target)) {
			result.outcome = Outcome::UNRESOLVABLE;
			return result;
		}
		std::string below = target;
		if (!target.empty() && target[0] == '/') {
			// an absolute link stays inside only when it names a place in the base, by either of its names
			if (!PathBelowBase(target, base, result.real_base, below)) {
				result.outcome = Outcome::OUTSIDE;
				return result;
			}
			// An absolute target starts again from the base. A relative one goes on from the
			// folder that holds the link, which is still the end of the chain.
			result.chain.clear();
		}
		auto parts = Components(below);
		// The target's parts go in front of what is still pending: for "l/z" with "l" leading to
		// "x/y", the queue becomes x, y, z. They pass the same checks as the parts the caller
		// gave.
		pending.insert(pending.begin(), parts.begin(), parts.end());
	}
	return result;
}

std::string PathBeneath::RealPath() const {
	auto path = real_base;
	for (auto &entry : chain) {
		path = Joined(path, entry.name);
	}
	for (auto &name : rest) {
		path = Joined(path, name);
	}
	return path;
}

// The descriptor handed out still belongs to this object, so the caller must not close it or use
// it after the object is gone.
bool PathBeneath::LastInFolder(int &folder, std::string &name) const {
	if (!base_fd.valid() || rest.size() > 1) {
		return false;
	}
	if (rest.size() == 1) {
		folder = chain.empty() ? base_fd.get() : chain.back().fd.get();
		name = rest[0];
		return true;
	}
	if (chain.empty()) {
		return false;
	}
	// The last component exists, so its folder is the entry before it: for the chain a, b that is
	// a, with the name "b". For a alone it is the base.
	folder = chain.size() >= 2 ? chain[chain.size() - 2].fd.get() : base_fd.get();
	name = chain.back().name;
	return true;
}

} // namespace duckdb
