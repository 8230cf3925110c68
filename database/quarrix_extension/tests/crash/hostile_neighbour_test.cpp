// A hostile neighbour and failing storage: before each step, entries are planted in and beside the
// index folders (links to an outside folder, sub-folders, names shaped like temporary folders, pipes,
// names a forged .managed.json lists, a meta.json listing a segment twice, a lock file that is a link,
// an old bundle); a child process (crash_driver) then runs one random write path (COPY into a new and
// into an existing index, INSERT, the hot writer's C interface, a merge, the copy without keys, a
// segment pack) with one system call failing (fault_shim: the k-th rename, unlink, fsync, file
// creation, folder creation, link, write or read fails with EIO), the syncs after the last rename
// among them, also with the undoing of that rename failing. After each step every entry that is not
// the writer's own is as it was (type, bytes, link target, mode and, for folders, inode), nothing new
// appears that is not the writer's own, and the answer is the truth: a failure leaves what the index
// held before, a success what the step wrote.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "database/quarrix_extension/tests/crash/driver_runs.hpp"
#include "platform/testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace crash;
using plat::testing::TempDir;

constexpr long kIndexRows = 300;
constexpr long kSecondRows = 200;
constexpr long kStepRows = 250;
constexpr const char *kFaultOps[] = {"rename", "unlink", "fsync", "create", "mkdir", "link", "write", "read"};

//! What an entry is, as far as a neighbour can tell: its kind, bytes, link target, mode, and a folder's
//! inode (a folder replaced by another of the same name is no longer the same folder).
std::string Signature(const fs::path &path) {
	struct stat st {};
	if (lstat(path.c_str(), &st) != 0) {
		return "missing";
	}
	const std::string mode = std::to_string(st.st_mode & 07777);
	if (S_ISLNK(st.st_mode)) {
		return "link " + fs::read_symlink(path).string();
	}
	if (S_ISDIR(st.st_mode)) {
		return "folder " + mode + " " + std::to_string(st.st_ino);
	}
	if (S_ISFIFO(st.st_mode)) {
		return "pipe " + mode;
	}
	return "file " + mode + " " + std::to_string(std::hash<std::string> {}(ReadAll(path)));
}

//! Every entry below `root` (links not followed) with its signature, by path relative to `root`.
std::map<std::string, std::string> Tree(const fs::path &root) {
	std::map<std::string, std::string> out;
	for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
		out[fs::relative(it->path(), root).string()] = Signature(it->path());
	}
	return out;
}

//! A user's file whose name has the shape of a writer's temporary file (no writer draws this one).
constexpr const char *kUsersTemporaryName = ".tmpUs3r00";

//! The names a writer of an index folder may create, replace or remove in it: its metadata, lock and
//! temporary files and the files of its own kinds.
bool WritersOwnName(const std::string &name) {
	static const std::regex own(R"((meta\.json|\.managed\.json|\.quarrix-(writer|meta)\.lock|)"
	                            R"(\.quarrix-unpublished-meta\.json|\.tmp[A-Za-z0-9]{6}(\.prev)?|)"
	                            R"([0-9a-f]{32}\.(idx|pos|fast|fieldnorm|term|store|[0-9]+\.del)))");
	return std::regex_match(name, own);
}

bool IsNewTarget(const std::string &relative) {
	return relative == "new" || relative == "merged" || relative == "copy";
}

//! Whether `relative` (below the work folder) is the writers' own: in an index folder a name of
//! theirs, the bundle and its temporary files, the test's own files. (A new index folder that did not
//! exist before is theirs too; one that did is the user's and must stay the folder it was.)
bool WritersOwnEntry(const std::string &relative) {
	const fs::path path(relative);
	const std::string top = path.begin()->string();
	if (top == "driver.stderr" || top == "counts" || top == "out.bundle" || top.rfind(".out.bundle.tmp", 0) == 0) {
		return true;
	}
	const bool index_folder = top == "idx" || top == "second" || IsNewTarget(top);
	if (path.filename() == kUsersTemporaryName) {
		return false;
	}
	return index_folder && std::distance(path.begin(), path.end()) == 2 && WritersOwnName(path.filename().string());
}

//! One write path: the driver's arguments and the index (or bundle) whose state it changes.
struct Step {
	std::string name;
	std::vector<std::string> args;
	std::string target;
	//! the state the step leaves when it succeeds, as `count` prints it
	std::string after;
};

std::vector<Step> Steps(const fs::path &w) {
	const auto at = [&](const char *name) { return (w / name).string(); };
	const std::string grown = std::to_string(kIndexRows + kStepRows);
	const std::string written = std::to_string(kStepRows);
	return {
	    {"COPY into a new folder", {"copy", at("new"), "5000", written}, "new", written + " " + written},
	    {"COPY into the index", {"copy", at("idx"), "5000", written}, "idx", grown + " " + grown},
	    {"INSERT", {"insert", at("idx"), "5000", written}, "idx", grown + " " + grown},
	    {"hot writer (C)", {"hot-c", at("idx"), "5000", written}, "idx", grown + " " + grown},
	    {"merge",
	     {"merge", at("idx"), at("second"), at("merged")},
	     "merged",
	     std::to_string(kIndexRows + kSecondRows) + " " + std::to_string(kIndexRows + kSecondRows)},
	    {"copy without keys", {"clone", at("idx"), at("copy")}, "copy",
	     std::to_string(kIndexRows - 100) + " " + std::to_string(kIndexRows - 100)},
	    {"pack", {"pack", at("idx"), at("out.bundle")}, "out.bundle",
	     std::to_string(kIndexRows) + " " + std::to_string(kIndexRows)},
	};
}

void WriteFile(const fs::path &path, const std::string &bytes) {
	fs::create_directories(path.parent_path());
	std::ofstream(path, std::ios::binary) << bytes;
}

//! The planted neighbour, each part chosen at random; some parts break the index for every writer
//! (which must then fail and change nothing), most must simply be left alone.
std::vector<std::string> PlantNeighbour(const fs::path &w, std::mt19937 &random) {
	std::vector<std::string> planted;
	const auto chance = [&](double p) { return std::uniform_real_distribution<double>(0, 1)(random) < p; };
	const fs::path idx = w / "idx";
	if (chance(0.7)) {
		planted.push_back("folders shaped like temporary folders beside the targets");
		for (const char *name : {".idx.backup-2024ab", ".idx.old-v2copy", ".idx.new-keepme", ".new.new-Ab12Cd",
		                         ".merged.merge-Zz9Yy8", ".copy.clone-Qq1Ww2"}) {
			WriteFile(w / name / "notes.txt", std::string("kept ") + name);
		}
		WriteFile(w / ".copy.clone-Qq1Ww2" / ".quarrix-staging.lock", "");
	}
	if (chance(0.7)) {
		planted.push_back("a link to the outside folder, a sub-folder and a forged managed list naming them");
		fs::create_directory_symlink(w / "outside", idx / "evil");
		WriteFile(idx / "sub" / "notes.txt", "sub-folder notes");
		WriteFile(idx / "listed.txt", "a plain file the list names");
		std::string list = ReadAll(idx / ".managed.json");
		list.insert(list.find('[') + 1, R"("evil/victim.txt","evil/.bashrc","sub/notes.txt","listed.txt",)");
		WriteFile(idx / ".managed.json", list);
	}
	if (chance(0.5)) {
		planted.push_back("pipes in the index folder");
		mkfifo((idx / "pipe").c_str(), 0644);
		mkfifo((idx / ".tmp-pipe").c_str(), 0644);
	}
	if (chance(0.3)) {
		planted.push_back("an empty folder of its own mode at the new targets");
		for (const char *name : {"new", "copy", "merged"}) {
			fs::create_directory(w / name);
			chmod((w / name).c_str(), 0751);
		}
	} else if (chance(0.2)) {
		planted.push_back("a file of the user's in the new targets");
		for (const char *name : {"new", "copy", "merged"}) {
			WriteFile(w / name / "keep.txt", "mine");
		}
	} else if (chance(0.2)) {
		planted.push_back("a file of the user's named like a writer's temporary file in the new targets");
		for (const char *name : {"new", "copy", "merged"}) {
			WriteFile(w / name / kUsersTemporaryName, "mine");
		}
	}
	if (chance(0.5)) {
		planted.push_back("an old bundle at the pack output");
		WriteFile(w / "out.bundle", "an older bundle");
	}
	// Parts that leave no writer able to use the index.
	if (chance(0.08)) {
		planted.push_back("the meta lock file a link to the outside");
		fs::create_symlink(w / "outside" / "lock-victim", idx / ".quarrix-meta.lock");
	} else if (chance(0.08)) {
		planted.push_back("meta.json listing its segment twice");
		std::string meta = ReadAll(idx / "meta.json");
		const auto open = meta.find("\"segments\": [");
		const auto start = meta.find('{', open);
		const auto end = meta.find('}', meta.find("\"max_doc\"", start));
		meta.insert(end + 1, "," + meta.substr(start, end + 1 - start));
		WriteFile(idx / "meta.json", meta);
	} else if (chance(0.06)) {
		planted.push_back("meta.json a link to a copy outside");
		fs::copy_file(idx / "meta.json", w / "outside" / "meta-copy.json");
		fs::remove(idx / "meta.json");
		fs::create_symlink(w / "outside" / "meta-copy.json", idx / "meta.json");
	}
	return planted;
}

class HostileNeighbourTest : public ::testing::Test {
protected:
	void SetUp() override {
		fs::create_directories(prepared);
		for (auto args : std::vector<std::vector<std::string>> {
		         {"copy", (prepared / "idx").string(), "0", std::to_string(kIndexRows)},
		         {"copy", (prepared / "second").string(), "1000", std::to_string(kSecondRows)}}) {
			auto run = RunDriver(args, prepared, Fault {});
			ASSERT_EQ(run.exit_code, 0) << run.error;
		}
		WriteFile(prepared / "outside" / "victim.txt", "outside the index");
		WriteFile(prepared / "outside" / ".bashrc", "outside the index too");
		fs::remove(prepared / "driver.stderr");
	}

	fs::path FreshWork() {
		const auto work = tmp / ("run" + std::to_string(runs++));
		fs::copy(prepared, work, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
		return work;
	}

	//! The state of the step's target as `count` prints it, or "no index". Read from a copy without a
	//! lock file that is a link, which keeps every reader out but is no part of what the index holds.
	std::string State(const Step &step, const fs::path &work) {
		const auto copy = tmp / "state";
		fs::remove_all(copy);
		fs::create_directories(copy);
		const auto target = work / step.target;
		if (fs::is_regular_file(fs::symlink_status(target))) {
			fs::copy_file(target, copy / step.target);
		} else if (fs::is_directory(fs::symlink_status(target))) {
			// an index folder holds plain files; pipes and sub-folders are no part of it
			fs::create_directory(copy / step.target);
			for (auto &entry : fs::directory_iterator(target)) {
				const auto to = copy / step.target / entry.path().filename();
				if (entry.is_symlink() && entry.path().filename() != ".quarrix-meta.lock") {
					fs::copy_symlink(entry.path(), to);
				} else if (!entry.is_symlink() && entry.is_regular_file()) {
					fs::copy_file(entry.path(), to);
				}
			}
		}
		auto counted = RunDriver({"count", (copy / step.target).string()}, copy, Fault {});
		return counted.exit_code == 0 && counted.lines.size() == 1 ? counted.lines[0] : "no index";
	}

	TempDir tmp;
	fs::path prepared = tmp / "prepared";
	int runs = 0;
};

TEST_F(HostileNeighbourTest, WritersTouchOnlyTheirOwnAndAnswerTruly) {
	const char *seed = std::getenv("QX_HOSTILE_SEED");
	std::mt19937 random(seed ? std::stoul(seed) : 6606);
	const auto steps_here = Steps(tmp / "probe");
	int unconfirmed = 0;
	// The operations of each step on an untouched folder: the range the faults are drawn from.
	std::vector<std::map<std::string, long>> counts;
	for (auto &step_in : steps_here) {
		auto work = FreshWork();
		auto step = Steps(work)[counts.size()];
		auto clean = RunDriver(step.args, work, Fault {}, {}, work / "counts");
		ASSERT_EQ(clean.exit_code, 0) << step_in.name << ": " << clean.error;
		ASSERT_EQ(State(step, work), step.after) << step_in.name;
		counts.push_back(ReadCounts(work / "counts"));
		fs::remove_all(work);
	}

	for (size_t s = 0; s < steps_here.size(); s++) {
		// The sync after the last rename, once with the undoing of that rename failing too, and the
		// last rename, counted on the same neighbour without faults; then a fault anywhere.
		for (int r = 0; r < 4; r++) {
			const unsigned plant_seed = random();
			Fault fault {"", 0, -1, true};
			if (r == 1) {
				fault.then_fail = "rename,unlink";
			}
			if (r < 3) {
				fault.op = r < 2 ? "fsync" : "rename";
				const auto probe = FreshWork();
				std::mt19937 probe_random(plant_seed);
				PlantNeighbour(probe, probe_random);
				RunDriver(Steps(probe)[s].args, probe, Fault {}, {}, probe / "counts");
				const auto probed = ReadCounts(probe / "counts");
				fs::remove_all(probe);
				fault.at = probed.count(fault.op) ? probed.at(fault.op) : 0;
			} else {
				while (fault.at == 0) {
					fault.op = kFaultOps[std::uniform_int_distribution<size_t>(0, std::size(kFaultOps) - 1)(random)];
					const long count = counts[s].count(fault.op) ? counts[s].at(fault.op) : 0;
					fault.at = count == 0 ? 0 : std::uniform_int_distribution<long>(1, count)(random);
				}
			}
			if (fault.at == 0) {
				continue;
			}
			const auto work = FreshWork();
			const auto step = Steps(work)[s];
			std::mt19937 plant_random(plant_seed);
			const auto planted = PlantNeighbour(work, plant_random);
			std::string what = step.name + ", " + fault.op + " " + std::to_string(fault.at) + " fails" +
			                   (fault.then_fail.empty() ? "" : " and every " + fault.then_fail + " after it") + ", with:";
			for (auto &part : planted) {
				what += "\n  " + part;
			}
			SCOPED_TRACE(what);
			const auto before_tree = Tree(work);
			const auto before = State(step, work);
			const auto run = RunDriver(step.args, work, fault);
			const auto after_tree = Tree(work);
			const bool succeeded = run.exit_code == 0 && run.lines == std::vector<std::string> {"done"};
			if (std::getenv("QX_HOSTILE_VERBOSE")) {
				std::fprintf(stderr, "%s: %s %s\n", what.substr(0, what.find('\n')).c_str(), succeeded ? "done" : "failed",
				             run.error.substr(0, 300).c_str());
			}

			for (auto &[path, signature] : before_tree) {
				if (WritersOwnEntry(path)) {
					continue;
				}
				auto found = after_tree.find(path);
				EXPECT_TRUE(found != after_tree.end() && found->second == signature)
				    << path << " was " << signature << ", is " << (found == after_tree.end() ? "gone" : found->second);
			}
			for (auto &[path, signature] : after_tree) {
				EXPECT_TRUE(before_tree.count(path) || WritersOwnEntry(path) || IsNewTarget(path))
				    << path << " appeared: " << signature;
			}
			const auto state = State(step, work);
			unconfirmed += succeeded && run.error.find("durability is unconfirmed") != std::string::npos;
			if (succeeded) {
				EXPECT_EQ(state, step.after) << "reported success\n" << run.error;
			} else {
				EXPECT_EQ(state, before) << "reported failure\n" << run.error;
			}
			if (step.target == "out.bundle" && !succeeded) {
				EXPECT_EQ(before_tree.count("out.bundle") ? before_tree.at("out.bundle") : "",
				          after_tree.count("out.bundle") ? after_tree.at("out.bundle") : "");
			}
			fs::remove_all(work);
		}
	}
	// A rename that could not be undone after its sync failed was reported done, with the warning.
	EXPECT_GT(unconfirmed, 0);
}

} // namespace
