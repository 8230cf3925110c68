/*
 * Finds which Claude Code version is in use and decides whether http hooks may be written for it.
 * The program on the PATH is asked first, as a child process with a deadline; if that gives
 * nothing, recent transcripts under the home directory are read from their ends. Both ways pass
 * their text to the same parser, which yields three numbers or nothing. Not finding a version is
 * an empty optional rather than an error, and the support check lets it pass: only a version known
 * to be too old fails.
 */
#include "tidewright/src/hooks/claude_version.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <vector>

#include "platform/fs/home.hpp"
#include "platform/json/json_value.hpp"

extern char** environ;

namespace tw {

namespace {

// Plain comparison keeps this to ASCII digits in any locale and accepts negative char values,
// which std::isdigit does not.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads one decimal part at `pos`, advancing past it.
std::optional<unsigned> read_part(std::string_view text, std::size_t& pos) {
  const std::size_t start = pos;
  while (pos < text.size() && is_digit(text[pos])) ++pos;
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data() + start, text.data() + pos, value);
  // An empty run of digits fails, and so does one too big for `unsigned`, such as 4294967296 with
  // 32 bits. `pos` has moved past the digits even then.
  if (start == pos || ec != std::errc{} || end != text.data() + pos) return std::nullopt;
  return value;
}

// Closes a descriptor once.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// `claude --version`'s output (at most a few KiB), or none when it cannot be run or does not end in time.
std::optional<std::string> run_version_command(std::chrono::milliseconds wait) {
  int pipe_fds[2];
  // Close-on-exec keeps both pipe ends out of the started program; it gets only the copy that dup2
  // makes as its stdout.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::nullopt;
  Fd read_end{pipe_fds[0]};
  Fd write_end{pipe_fds[1]};

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  // Reading stdin gives end of file at once, so the program cannot sit waiting for a terminal.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, write_end.fd, STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // A group of its own, so that a program that does not end is killed with whatever it started.
  posix_spawnattr_setpgroup(&attr, 0);
  // The group setting has no effect without this flag. The group's id is then the child's pid,
  // which the kill below relies on.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  char program[] = "claude";
  char flag[] = "--version";
  char* argv[] = {program, flag, nullptr};
  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, program, &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(write_end.fd);
  // The parent's write end has to be closed before the loop: while it is open, read never reports
  // end of file. The -1 stops the destructor from closing the same number again, when it may
  // belong to another file.
  write_end.fd = -1;
  if (spawned != 0) return std::nullopt;

  constexpr std::size_t kMaxOutput = 4096;
  std::string output;
  bool ended = false;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (true) {
    // Worked out anew each round, so interrupted calls and output that trickles in cannot stretch
    // the total wait.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{read_end.fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    char buffer[1024];
    const ssize_t n = ::read(read_end.fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ended = true;
      break;
    }
    // Output past the limit is still read but dropped, so the child does not block on a full pipe.
    // With 4000 bytes held, a read of 1024 adds 96.
    if (output.size() < kMaxOutput) output.append(buffer, std::min(static_cast<std::size_t>(n), kMaxOutput - output.size()));
  }
  // A negative pid addresses the whole process group.
  if (!ended) ::kill(-pid, SIGKILL);
  int status = 0;
  // The child is reaped on both paths, so no zombie is left. Its exit status is not examined.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Output cut off by the deadline is discarded, as it might end in the middle of a number.
  if (!ended) return std::nullopt;
  return output;
}

// The last `version` of a transcript line in the final part of the file.
std::optional<ClaudeVersion> last_version_in(const std::filesystem::path& path) {
  // Recent lines are enough; a long transcript is not read whole.
  constexpr std::streamoff kTail = 4 * 1024 * 1024;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  // Covers an empty file and also a failed tellg, which gives -1.
  if (size <= 0) return std::nullopt;
  // A 10 MiB file is read from 6 MiB on, a 1 MiB file from 0.
  const std::streamoff start = std::max<std::streamoff>(0, size - kTail);
  in.seekg(start);
  std::string data(static_cast<std::size_t>(size - start), '\0');
  in.read(data.data(), static_cast<std::streamsize>(data.size()));
  // If the file shrank after it was measured, only the bytes really read are kept.
  data.resize(static_cast<std::size_t>(in.gcount()));

  std::size_t end = data.size();
  // Walks backwards with `end` just past the current line. For "a\nb\n" the lines seen are an
  // empty one, "b", then "a". The test also keeps `end - 1` from wrapping when the data begins
  // with a newline.
  while (end > 0) {
    const std::size_t newline = data.rfind('\n', end - 1);
    const std::size_t begin = newline == std::string::npos ? 0 : newline + 1;
    // The first line of a cut tail may be partial; parsing then fails and it is passed over.
    const std::string_view line(data.data() + begin, end - begin);
    // A cheap search that spares parsing most lines' JSON when they cannot match. A hit may lie
    // inside a string or a nested object, so the parsed line decides.
    if (line.find("\"version\"") != std::string_view::npos) {
      if (auto doc = plat::json::parse(line); doc && doc->is_object()) {
        if (const plat::json::Value* v = doc->find("version"); v != nullptr && v->is_string()) {
          if (auto version = parse_claude_version(v->text)) return version;
        }
      }
    }
    if (newline == std::string::npos) break;
    end = newline;
  }
  return std::nullopt;
}

}  // namespace

std::string version_text(const ClaudeVersion& version) {
  return fmt::format("{}.{}.{}", version[0], version[1], version[2]);
}

std::optional<ClaudeVersion> parse_claude_version(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A number may not start inside another or after a dot. In "99999999999.2.3.4" the first part
    // overflows, and without this rule the scan would go on to report 2.3.4.
    if (!is_digit(text[i]) || (i > 0 && (is_digit(text[i - 1]) || text[i - 1] == '.'))) continue;
    std::size_t pos = i;
    ClaudeVersion version{};
    bool ok = true;
    for (std::size_t part = 0; part < 3 && ok; ++part) {
      if (part > 0) {
        if (pos >= text.size() || text[pos] != '.') {
          ok = false;
          break;
        }
        ++pos;
      }
      auto value = read_part(text, pos);
      if (!value) ok = false;
      else version[part] = *value;
    }
    // What follows the third part is not looked at: "2.1.48-beta" gives 2.1.48.
    if (ok) return version;
  }
  return std::nullopt;
}

std::optional<FoundClaudeVersion> claude_version_on_path(std::chrono::milliseconds wait) {
  auto output = run_version_command(wait);
  if (!output) return std::nullopt;
  auto version = parse_claude_version(*output);
  if (!version) return std::nullopt;
  return FoundClaudeVersion{*version, "`claude --version`"};
}

std::optional<FoundClaudeVersion> claude_version_in_transcripts(const std::filesystem::path& claude_dir) {
  namespace fs = std::filesystem;
  // The time is stored once per file, so the sort compares fixed values even while transcripts are
  // being written.
  struct Transcript {
    fs::file_time_type changed;
    fs::path path;
  };
  std::vector<Transcript> transcripts;
  std::error_code ec;
  // A missing directory sets `ec` instead of throwing; the loop is then skipped and the result is
  // empty.
  fs::recursive_directory_iterator it(claude_dir / "projects", fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Kept apart from `ec`, so a file that vanishes during the walk is left out without ending it.
    std::error_code entry_ec;
    if (!it->is_regular_file(entry_ec) || it->path().extension() != ".jsonl") continue;
    const auto changed = it->last_write_time(entry_ec);
    if (!entry_ec) transcripts.push_back({changed, it->path()});
  }
  std::sort(transcripts.begin(), transcripts.end(),
            [](const Transcript& a, const Transcript& b) { return a.changed > b.changed; });
  // The newest transcripts tell which version runs now; older ones are not searched far.
  constexpr std::size_t kMaxTranscripts = 50;
  // With at most 4 MiB read from each, this bounds the search to 200 MiB.
  for (std::size_t i = 0; i < transcripts.size() && i < kMaxTranscripts; ++i) {
    if (auto version = last_version_in(transcripts[i].path)) {
      return FoundClaudeVersion{*version, "the transcript " + plat::path_text(transcripts[i].path)};
    }
  }
  return std::nullopt;
}

std::optional<FoundClaudeVersion> find_claude_version() {
  // The installed program is better evidence than a record of past runs, so transcripts count only
  // when it gives no version.
  if (auto found = claude_version_on_path()) return found;
  if (auto home = plat::home_dir()) return claude_version_in_transcripts(*home / ".claude");
  return std::nullopt;
}

plat::Status check_http_hook_support(const std::optional<FoundClaudeVersion>& found) {
  // Arrays compare from the left: {2, 1, 47} is too old, while {2, 2, 0} passes although 0 is less
  // than 48.
  if (!found || found->version >= kFirstVersionWithHttpHooks) return {};
  return plat::fail(fmt::format(
      "Claude Code {} (from {}) does not accept hooks of type \"http\"; they need Claude Code {} or newer, "
      "and an older one ignores the whole ~/.claude/settings.json once they are in it. Nothing was changed. "
      "Update Claude Code and run `tidewright install` again.",
      version_text(found->version), found->source, version_text(kFirstVersionWithHttpHooks)));
}

std::string unknown_claude_version_notice() {
  return fmt::format(
      "Could not find which Claude Code version runs here (no `claude` on PATH, no version in the "
      "transcripts); installing the hooks anyway: they need Claude Code {} or newer.",
      version_text(kFirstVersionWithHttpHooks));
}

}  // namespace tw
