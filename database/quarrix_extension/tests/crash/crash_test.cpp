// Every path that writes an index, killed part-way: a child process (crash_driver) runs one step
// (COPY into a new or an existing index, INSERT, hot-writer commits, the copy without keys, a merge)
// and is killed at a random moment or right before its k-th rename, unlink, fsync or file creation
// (fault_shim, preloaded). After each kill the index opens and holds the state before the step that
// was running or after it; the next writer succeeds and leaves nothing of the killed one behind. At
// renames and fsyncs the folder is also cut the way a power loss would leave it (every file at the
// length its last fsync saw) and must open in one of those states too.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "database/quarrix_extension/tests/crash/driver_runs.hpp"
#include "platform/testing/temp_dir.hpp"
#include "quarrix-extension/quarrix-client/src/segment_packer/segment_packer.hpp"
#include "quarrix/src/index/index_reader.hpp"
#include "quarrix/src/index/meta_file.hpp"

namespace {

namespace fs = std::filesystem;
using namespace crash;
using plat::testing::TempDir;

constexpr const char *kOps[] = {"rename", "unlink", "fsync", "create"};

//! The documents alive in the index at `folder`; nothing when no index is there. An index that does
//! not open fails the test.
std::optional<uint64_t> LiveDocs(const fs::path &folder) {
	if (!fs::exists(folder / "meta.json")) {
		return std::nullopt;
	}
	auto index = quarrix::client::open_index_folder(folder);
	if (!index) {
		ADD_FAILURE() << folder << " does not open: " << index.error().text();
		return uint64_t(-1);
	}
	auto reader = quarrix::IndexReaderBuilder {*index, quarrix::ReloadMode::Manual}.try_build();
	if (!reader) {
		ADD_FAILURE() << folder << " does not read: " << reader.error().text();
		return uint64_t(-1);
	}
	uint64_t live = 0;
	for (auto &segment : reader->searcher().segment_readers()) {
		live += segment->num_docs();
	}
	return live;
}

std::string StateText(const std::optional<uint64_t> &state) {
	return state ? std::to_string(*state) : std::string("no index");
}

//! Entries beside `target` named like it (a writer of the target writes nothing beside it).
std::vector<std::string> LeftBeside(const fs::path &target) {
	std::vector<std::string> out;
	const auto prefix = "." + target.filename().string() + ".";
	for (auto &entry : fs::directory_iterator(target.parent_path())) {
		auto name = entry.path().filename().string();
		if (name.rfind(prefix, 0) == 0) {
			out.push_back(name);
		}
	}
	return out;
}

//! Files of the index folder that belong to no segment meta.json names.
std::vector<std::string> UnnamedFiles(const fs::path &folder) {
	auto index = quarrix::client::open_index_folder(folder);
	if (!index) {
		return {"<does not open>"};
	}
	auto meta = quarrix::load_index_meta(index->directory(), index->inventory());
	std::set<std::string> ids;
	for (auto &segment : meta->segments) {
		ids.insert(segment.id().uuid_string());
	}
	std::vector<std::string> out;
	for (auto &entry : fs::directory_iterator(folder)) {
		auto name = entry.path().filename().string();
		if (name[0] == '.' || name == "meta.json" || ids.count(name.substr(0, 32))) {
			continue;
		}
		out.push_back(name);
	}
	return out;
}

using InodeSizes = std::map<ino_t, off_t>;

InodeSizes SizesBelow(const fs::path &root) {
	InodeSizes out;
	for (auto &entry : fs::recursive_directory_iterator(root)) {
		struct stat st {};
		if (lstat(entry.path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
			out[st.st_ino] = st.st_size;
		}
	}
	return out;
}

//! `root` copied to `image` as a power loss could leave it: each file cut to the length its last
//! fsync saw (files there before the child ran count as synced).
void PowerLossImage(const fs::path &root, const fs::path &image, InodeSizes synced, const fs::path &sync_log) {
	std::ifstream log(sync_log);
	unsigned long device, inode;
	long long size;
	while (log >> device >> inode >> size) {
		synced[static_cast<ino_t>(inode)] = static_cast<off_t>(size);
	}
	fs::create_directories(image);
	for (auto &entry : fs::recursive_directory_iterator(root)) {
		const auto relative = fs::relative(entry.path(), root);
		struct stat st {};
		if (lstat(entry.path().c_str(), &st) != 0) {
			continue;
		}
		if (S_ISDIR(st.st_mode)) {
			fs::create_directories(image / relative);
			continue;
		}
		if (!S_ISREG(st.st_mode)) {
			continue;
		}
		auto found = synced.find(st.st_ino);
		const off_t keep = found == synced.end() ? 0 : std::min(found->second, st.st_size);
		const auto bytes = ReadAll(entry.path()).substr(0, static_cast<size_t>(keep));
		std::ofstream(image / relative, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
	}
}

//! One writing step and the states it may leave: `states[0]` before it, then one more per line the
//! step prints.
struct Step {
	std::vector<std::string> args;
	fs::path target;
	std::vector<std::optional<uint64_t>> states;
	//! whether the target is made by the step (its staging folders are checked) or written in place
	bool creates_target = false;
};

class CrashTest : public ::testing::Test {
protected:
	//! Runs the driver to completion; fails the test when it does not succeed.
	void Prepare(const std::vector<std::string> &args) {
		auto run = RunDriver(args, tmp.path(), Fault {});
		ASSERT_EQ(run.exit_code, 0) << run.error;
	}

	//! A fresh copy of the prepared folder for one run.
	fs::path FreshWork() {
		const auto work = tmp / ("run" + std::to_string(runs++));
		fs::create_directories(work);
		for (auto &entry : fs::directory_iterator(prepared)) {
			fs::copy(entry.path(), work / entry.path().filename(), fs::copy_options::recursive);
		}
		return work;
	}

	//! The step with its paths placed in `work` ("@" stands for the folder).
	static Step Placed(const Step &step, const fs::path &work) {
		Step out = step;
		for (auto &arg : out.args) {
			if (arg.rfind("@/", 0) == 0) {
				arg = (work / arg.substr(2)).string();
			}
		}
		out.target = work / step.target;
		return out;
	}

	//! After a run that printed `lines`, the index must hold the state of the last step that returned
	//! or of the one that was running.
	static void ExpectOneOfTheStates(const Step &step, const fs::path &index, const ChildRun &run,
	                                 const std::string &what) {
		const size_t done = std::min(run.lines.size(), step.states.size() - 1);
		const auto state = LiveDocs(index);
		std::set<std::optional<uint64_t>> allowed {step.states[done]};
		if (done + 1 < step.states.size()) {
			allowed.insert(step.states[done + 1]);
		}
		EXPECT_TRUE(allowed.count(state)) << what << ": " << StateText(state) << " after " << run.lines.size()
		                                  << " completed steps\n"
		                                  << run.error;
	}

	//! The next writer after a kill: it succeeds, and nothing of the killed writer stays.
	void ExpectTheNextWriterCleansUp(const Step &step, const fs::path &work, const std::string &what) {
		if (step.creates_target) {
			if (!fs::exists(step.target / "meta.json")) {
				auto again = RunDriver(step.args, work, Fault {});
				EXPECT_EQ(again.exit_code, 0) << what << ": the step again: " << again.error;
				EXPECT_EQ(LiveDocs(step.target), step.states.back()) << what;
			}
			EXPECT_EQ(LeftBeside(step.target), std::vector<std::string>()) << what;
			return;
		}
		const auto before = LiveDocs(step.target);
		auto again = RunDriver({"copy", step.target.string(), "900000", "10"}, work, Fault {});
		EXPECT_EQ(again.exit_code, 0) << what << ": the next COPY: " << again.error;
		EXPECT_EQ(LiveDocs(step.target), before ? std::optional<uint64_t>(*before + 10) : std::nullopt) << what;
		EXPECT_EQ(UnnamedFiles(step.target), std::vector<std::string>()) << what;
	}

	//! Kills the step at chosen operations and random moments; checks every outcome.
	void KillEverywhere(const Step &step_in) {
		// A clean run first: the step's operation counts and duration.
		auto work = FreshWork();
		auto step = Placed(step_in, work);
		auto clean = RunDriver(step.args, work, Fault {}, {}, work / "counts");
		ASSERT_EQ(clean.exit_code, 0) << clean.error;
		ASSERT_EQ(LiveDocs(step.target), step.states.back());
		const auto counts = ReadCounts(work / "counts");

		std::mt19937 random(20260);
		std::vector<Fault> faults;
		for (const char *op : kOps) {
			const long count = counts.count(op) ? counts.at(op) : 0;
			// The first and one more of each kind; of renames also the last, which publishes the step.
			std::set<long> picks;
			if (count > 0) {
				picks = {1, std::uniform_int_distribution<long>(1, count)(random)};
			}
			if (count > 0 && std::string(op) == "rename") {
				picks.insert(count);
			}
			for (long at : picks) {
				faults.push_back(Fault {op, at});
			}
		}
		for (int i = 0; i < 2; i++) {
			faults.push_back(Fault {"", 0, std::uniform_int_distribution<long>(0, clean.millis)(random)});
		}

		for (auto &fault : faults) {
			const auto what = fault.op.empty() ? "killed after " + std::to_string(fault.kill_after_ms) + " ms"
			                                   : "killed at " + fault.op + " " + std::to_string(fault.at);
			SCOPED_TRACE(what);
			work = FreshWork();
			step = Placed(step_in, work);
			const auto before = SizesBelow(work);
			auto run = RunDriver(step.args, work, fault, work / "synced");
			ExpectOneOfTheStates(step, step.target, run, what);
			if (fault.op == "rename" || fault.op == "fsync") {
				const auto image = tmp / ("image" + std::to_string(runs));
				PowerLossImage(work, image, before, work / "synced");
				ExpectOneOfTheStates(step, image / fs::relative(step.target, work), run, what + " (power loss)");
			}
			ExpectTheNextWriterCleansUp(step, work, what);
			fs::remove_all(work);
		}
	}

	TempDir tmp;
	fs::path prepared = tmp / "prepared";
	int runs = 0;
	static constexpr uint64_t kSeedRows = 3000;
	//! enough rows to fill the smallest indexing arena once before the step ends
	static constexpr long kStepRows = 20000;
};

TEST_F(CrashTest, CopyIntoANewFolder) {
	fs::create_directories(prepared);
	KillEverywhere(Step {{"copy", "@/idx", "0", std::to_string(kStepRows)}, "idx", {std::nullopt, kStepRows}, true});
}

TEST_F(CrashTest, CopyIntoAnIndex) {
	Prepare({"copy", (prepared / "idx").string(), "0", std::to_string(kSeedRows)});
	KillEverywhere(
	    Step {{"copy", "@/idx", "3000", std::to_string(kStepRows)}, "idx", {kSeedRows, kSeedRows + kStepRows}});
}

TEST_F(CrashTest, InsertIntoAnAttachedIndex) {
	Prepare({"copy", (prepared / "target").string(), "0", std::to_string(kSeedRows)});
	KillEverywhere(
	    Step {{"insert", "@/target", "3000", std::to_string(kStepRows)}, "target", {kSeedRows, kSeedRows + kStepRows}});
}

TEST_F(CrashTest, HotWriterCommits) {
	Prepare({"copy", (prepared / "idx").string(), "0", std::to_string(kSeedRows)});
	std::vector<std::optional<uint64_t>> states;
	for (uint64_t c = 0; c <= 4; c++) {
		states.push_back(kSeedRows + c * (kStepRows / 4));
	}
	KillEverywhere(Step {{"hot", "@/idx", "3000", std::to_string(kStepRows), "4"}, "idx", states});
}

TEST_F(CrashTest, CopyWithoutKeys) {
	Prepare({"copy", (prepared / "idx").string(), "0", std::to_string(kStepRows)});
	KillEverywhere(Step {{"clone", "@/idx", "@/copy"}, "copy", {std::nullopt, kStepRows - 100}, true});
}

TEST_F(CrashTest, MergeOfTwoIndexes) {
	Prepare({"copy", (prepared / "a").string(), "0", std::to_string(kSeedRows)});
	Prepare({"copy", (prepared / "b").string(), "3000", std::to_string(kStepRows)});
	KillEverywhere(Step {{"merge", "@/a", "@/b", "@/merged"}, "merged", {std::nullopt, kSeedRows + kStepRows}, true});
}

} // namespace
