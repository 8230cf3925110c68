#include "tidewright/src/export/program_run.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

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

struct SpawnActions {
  posix_spawn_file_actions_t actions;
  SpawnActions() { posix_spawn_file_actions_init(&actions); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions); }
};

}  // namespace

plat::Result<ProgramOutcome> run_program(const std::string& name, const std::vector<std::string>& args,
                                         const std::optional<std::filesystem::path>& input) {
  Fd in{::open(input ? input->c_str() : "/dev/null", O_RDONLY | O_CLOEXEC)};
  if (in.fd < 0) return plat::fail(plat::errno_error(errno));
  int err_pipe[2];
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return plat::fail(plat::errno_error(errno));
  Fd err_read{err_pipe[0]};
  Fd err_write{err_pipe[1]};

  SpawnActions spawn;
  posix_spawn_file_actions_adddup2(&spawn.actions, in.fd, STDIN_FILENO);
  posix_spawn_file_actions_addopen(&spawn.actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&spawn.actions, err_write.fd, STDERR_FILENO);

  std::vector<std::string> argv_text{name};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, name.c_str(), &spawn.actions, nullptr, argv.data(), environ);
  if (rc != 0) return plat::fail(plat::errno_error(rc));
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
