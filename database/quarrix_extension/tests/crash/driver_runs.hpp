// Running the crash driver as a child process under the fault shim, for the crash and fault tests.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace crash {

namespace fs = std::filesystem;

//! Where the driver is stopped or failed: at the `at`-th operation of kind `op` (see platform/testing/fault_shim.c),
//! killed there or, with `fail`, that operation failing with EIO; or killed after `kill_after_ms`.
struct Fault {
	std::string op;
	long at = 0;
	long kill_after_ms = -1;
	bool fail = false;
	//! with `fail`: kinds whose every operation after the fault fails too ("rename,unlink")
	std::string then_fail {};
};

struct ChildRun {
	bool killed = false;
	int exit_code = 0;
	std::vector<std::string> lines;
	std::string error;
	long millis = 0;
};

inline std::string ReadAll(const fs::path &path) {
	std::ifstream in(path, std::ios::binary);
	std::ostringstream out;
	out << in.rdbuf();
	return out.str();
}

//! Runs the driver with `args`, the shim preloaded (counting operations below `work`).
inline ChildRun RunDriver(const std::vector<std::string> &args, const fs::path &work, const Fault &fault,
                          const fs::path &sync_log = {}, const fs::path &op_counts = {}) {
	int out[2];
	if (pipe(out) != 0) {
		throw std::runtime_error("pipe");
	}
	const fs::path error_file = work / "driver.stderr";
	const auto start = std::chrono::steady_clock::now();
	const pid_t pid = fork();
	if (pid == 0) {
		dup2(out[1], 1);
		const int err = open(error_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
		dup2(err, 2);
		close(out[0]);
		setenv("LD_PRELOAD", FAULT_SHIM, 1);
		setenv("VL_FAULT_UNDER", work.c_str(), 1);
		if (fault.fail) {
			setenv("VL_FAULT_ERRORS", (fault.op + ":" + std::to_string(fault.at)).c_str(), 1);
			if (!fault.then_fail.empty()) {
				setenv("VL_FAULT_THEN", fault.then_fail.c_str(), 1);
			}
		} else if (!fault.op.empty()) {
			setenv("VL_FAULT_OP", fault.op.c_str(), 1);
			setenv("VL_FAULT_AT", std::to_string(fault.at).c_str(), 1);
		}
		if (!sync_log.empty()) {
			setenv("VL_SYNC_LOG", sync_log.c_str(), 1);
		}
		if (!op_counts.empty()) {
			setenv("VL_OP_COUNTS", op_counts.c_str(), 1);
		}
		std::vector<char *> argv;
		argv.push_back(const_cast<char *>(CRASH_DRIVER));
		for (auto &arg : args) {
			argv.push_back(const_cast<char *>(arg.c_str()));
		}
		argv.push_back(nullptr);
		execv(CRASH_DRIVER, argv.data());
		_exit(127);
	}
	close(out[1]);
	ChildRun run;
	std::string text;
	const auto deadline = start + std::chrono::milliseconds(fault.kill_after_ms);
	for (;;) {
		int wait_ms = -1;
		if (fault.kill_after_ms >= 0 && !run.killed) {
			wait_ms = static_cast<int>(std::max<long>(
			    0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
			           .count()));
		}
		pollfd p {out[0], POLLIN, 0};
		const int ready = poll(&p, 1, wait_ms);
		if (ready == 0) {
			kill(pid, SIGKILL);
			run.killed = true;
			continue;
		}
		char buffer[4096];
		const ssize_t got = read(out[0], buffer, sizeof buffer);
		if (got <= 0) {
			break;
		}
		text.append(buffer, static_cast<size_t>(got));
	}
	close(out[0]);
	int status = 0;
	waitpid(pid, &status, 0);
	run.millis = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
	run.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
	run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
	run.error = ReadAll(error_file);
	std::istringstream lines(text);
	for (std::string line; std::getline(lines, line);) {
		run.lines.push_back(line);
	}
	return run;
}

inline std::map<std::string, long> ReadCounts(const fs::path &path) {
	std::map<std::string, long> out;
	std::ifstream in(path);
	std::string op;
	long count;
	while (in >> op >> count) {
		out[op] = count;
	}
	return out;
}

} // namespace crash
