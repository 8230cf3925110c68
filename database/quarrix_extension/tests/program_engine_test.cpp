// vesperline-agent-memory carries the engine: its dynamic symbols offer the engine's C API and the
// extension's entry, and SQL run through them inside the program sees the extension and our platform.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <unistd.h>

namespace {

// Checks a built program from outside, by running shell commands and reading what they print.
// RunCommand collects a command's standard output and its wait status, which the first test uses
// to list the program's dynamic symbols and the second to start the program with a probe library
// preloaded. The probe takes its input and output file names from the environment, so the second
// test passes a script in one temporary file and reads results from another. The pipe is read to
// its end before pclose, which waits for the command to finish.
std::string RunCommand(const std::string &command, int &status) {
	std::string output;
	FILE *pipe = popen(command.c_str(), "r");
	if (!pipe) {
		status = -1;
		return output;
	}
	char buffer[65536];
	size_t n;
	while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
		output.append(buffer, n);
	}
	status = pclose(pipe);
	return output;
}

TEST(AgentMemoryEngine, DynamicSymbolsOfferTheCApiAndTheExtensionEntry) {
	int status = 0;
	auto symbols = RunCommand("nm -D --defined-only '" AGENT_MEMORY_BIN "'", status);
	ASSERT_EQ(status, 0);
	std::set<std::string> defined;
	std::istringstream lines(symbols);
	std::string line;
	while (std::getline(lines, line)) {
		// A line such as "0000000000401000 T duckdb_open" is split at its last space: the name
		// follows it and the type letter stands just before it. T marks a global symbol in the
		// text section; the space > 0 test keeps the index in range.
		auto space = line.rfind(' ');
		if (space != std::string::npos && space > 0 && line[space - 1] == 'T') {
			defined.insert(line.substr(space + 1));
		}
	}
	for (auto name : {"quarrix_duckdb_cpp_init", "duckdb_open", "duckdb_connect", "duckdb_query", "duckdb_close",
	                  "quarrix_version"}) {
		EXPECT_TRUE(defined.count(name)) << name << " is not exported";
	}
}

TEST(AgentMemoryEngine, SqlRunsInsideTheProgram) {
	char out_path[] = "/tmp/agent-memory-sql-probe-XXXXXX";
	char script_path[] = "/tmp/agent-memory-sql-script-XXXXXX";
	// mkstemp replaces the XXXXXX in place, so the arrays must be writable and hold the real names
	// afterwards. The files only need to exist, so the descriptors are closed at once.
	for (char *path : {out_path, script_path}) {
		int fd = mkstemp(path);
		ASSERT_GE(fd, 0);
		close(fd);
	}
	std::ofstream(script_path) << "SELECT * FROM pragma_platform();\n"
	                              "SELECT count(*) FROM duckdb_functions() WHERE function_name = 'read_quarrix';\n"
	                              "SELECT install_mode || ' ' || extension_version FROM duckdb_extensions() "
	                              "WHERE extension_name = 'quarrix' AND loaded;\n";
	int status = 0;
	// The assignments stand before the program's name, so the shell sets them for that command
	// alone and does not preload the probe into itself. Standard error is merged in so that a
	// failed start explains itself in the assertion message.
	auto help = RunCommand(std::string("SQL_PROBE_SCRIPT='") + script_path + "' SQL_PROBE_OUT='" + out_path +
	                           "' LD_PRELOAD='" SQL_PROBE_LIB "' '" AGENT_MEMORY_BIN "' --help 2>&1",
	                       status);
	EXPECT_EQ(status, 0) << help;
	EXPECT_NE(help.find("vesperline-agent-memory"), std::string::npos) << "the real main ran: " << help;
	std::ifstream in(out_path);
	std::stringstream seen;
	seen << in.rdbuf();
	unlink(out_path);
	unlink(script_path);
	// One line per statement, in script order; a failing statement would show here as an "error"
	// line with its message.
	EXPECT_EQ(seen.str(), "ok\tlinux_amd64_vesperline\n"
	                      "ok\t2\n"
	                      "ok\tSTATICALLY_LINKED 0.1.0\n");
}

} // namespace
