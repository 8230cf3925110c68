#include "tidewright/src/export/program_run.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

extern char** environ;

namespace tw {

namespace {

// Closes a descriptor when it goes out of scope.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

bool is_executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The program a shell would start for `name`: a name holding "/" as it is, else the first executable
// file of that name in a folder of PATH (an empty entry meaning the working folder).
std::optional<std::string> find_program(const std::string& name) {
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string::npos) return is_executable_file(name) ? std::optional(name) : std::nullopt;
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  for (;;) {
    const auto colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    const std::string candidate = (dir.empty() ? std::string(".") : std::string(dir)) + "/" + name;
    if (is_executable_file(candidate)) return candidate;
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

// In the child between fork and exec: only calls that are safe there. Ends with status 127 when the
// program cannot be started.
[[noreturn]] void start_child(pid_t parent, int in_fd, int err_fd, const char* working_directory, const char* program,
                              char* const* argv) {
  // Killed when the parent ends; a parent that ended before this took effect is checked for.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(127);
  const int null_out = ::open("/dev/null", O_WRONLY);
  if (null_out < 0 || ::dup2(in_fd, STDIN_FILENO) < 0 || ::dup2(null_out, STDOUT_FILENO) < 0 ||
      ::dup2(err_fd, STDERR_FILENO) < 0) {
    ::_exit(127);
  }
  if (working_directory != nullptr && ::chdir(working_directory) != 0) ::_exit(127);
  ::execve(program, argv, environ);
  ::_exit(127);
}

}  // namespace

plat::Result<ProgramOutcome> run_program(const std::string& name, const std::vector<std::string>& args,
                                         const ProgramOptions& options) {
  const auto program = find_program(name);
  if (!program) return plat::fail(plat::errno_error(ENOENT));
  Fd in{::open(options.input ? options.input->c_str() : "/dev/null", O_RDONLY | O_CLOEXEC)};
  if (in.fd < 0) return plat::fail(plat::errno_error(errno));
  int err_pipe[2];
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return plat::fail(plat::errno_error(errno));
  Fd err_read{err_pipe[0]};
  Fd err_write{err_pipe[1]};

  // Everything the child needs is made before the fork.
  std::vector<std::string> argv_text{name};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string working_directory = options.working_directory ? options.working_directory->string() : "";

  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return plat::fail(plat::errno_error(errno));
  if (pid == 0) {
    start_child(parent, in.fd, err_write.fd, options.working_directory ? working_directory.c_str() : nullptr,
                program->c_str(), argv.data());
  }
  ::close(err_write.fd);
  err_write.fd = -1;

  ProgramOutcome outcome;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(err_read.fd, buffer, sizeof buffer);
    if (n > 0) {
      outcome.standard_error.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return plat::fail(plat::errno_error(errno));
  }
  outcome.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return outcome;
}

}  // namespace tw
