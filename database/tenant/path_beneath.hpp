#pragma once
// The one resolution of a path inside a tenant's base folder. The path is walked component by component
// through descriptors opened beneath the base (never following a link on the way), and a link is
// followed only while it leads to a place inside the base. Whatever links a path holds, or a host swaps
// in between, nothing outside the base is reached, and the descriptors kept let a later call work on
// exactly what was checked.

#include "platform/fs/folder_fd.hpp"

#include <string>
#include <vector>

namespace duckdb {

class PathBeneath {
public:
	enum class Outcome { INSIDE, OUTSIDE, UNRESOLVABLE };

	//! Resolves `relative` (components separated by "/"; "." and ".." allowed, ".." never above the base)
	//! beneath the folder `base`, whose own links are followed; `real_base` is its RealForm. With
	//! `follow_last` false a link at the last component is not followed: that entry itself is what the
	//! caller works on.
	static PathBeneath Resolve(const std::string &base, const std::string &real_base, const std::string &relative,
	                           bool follow_last = true);

	bool Inside() const {
		return outcome == Outcome::INSIDE;
	}
	//! The path with its links resolved: the real base, the existing components, then those not opened.
	std::string RealPath() const;
	//! The folder holding the last component, and its name, for the calls of the "*at" family. False when
	//! the path is the base itself or more than its last component is missing.
	bool LastInFolder(int &folder, std::string &name) const;

	Outcome outcome = Outcome::INSIDE;

private:
	struct Entry {
		plat::UniqueFd fd;
		std::string name;
	};
	std::string real_base;
	plat::UniqueFd base_fd;
	//! the existing components from the base down, by their real names
	std::vector<Entry> chain;
	//! the components after the chain that were not opened: missing ones, or the last one when not followed
	std::vector<std::string> rest;
};

//! `path` with every link of its longest existing prefix resolved and the rest as written; empty when an
//! existing part cannot be resolved (a dangling or looping link).
std::string RealForm(const std::string &path);

//! The part of `path` below `folder` (whole components; "" for the folder itself); false when `path` does
//! not lie in `folder`.
bool PathBelow(const std::string &path, const std::string &folder, std::string &below);

//! The part of `path` below a base folder named either by its real form `real_base` or as configured,
//! `base` (the real form first); false when `path` lies in neither.
bool PathBelowBase(const std::string &path, const std::string &base, const std::string &real_base,
                   std::string &below);

} // namespace duckdb
