/*
 * Wraps the POSIX file calls so that failures come back as errors carrying the system's text, with
 * descriptors closed on every return path by Fd. Reads come in two forms: read_file takes whatever
 * the path yields until end of file, while read_regular_file refuses other file types and bounds
 * the size. Writes share write_all; atomic_replace goes through a temporary file and a rename, so
 * readers of the path find either the old content or the new, never a mixture.
 */
#include "platform/fs/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/text/utf8.hpp"

namespace plat {

namespace {

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

Status write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_error(errno));
    }
    // A write may accept only part of the data; the loop goes on with the rest.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

Result<std::string> read_file(const std::filesystem::path& path) {
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return fail(errno_error(errno));
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return fail(errno_error(errno));
  if (S_ISDIR(st.st_mode)) return fail(errno_error(EISDIR));
  std::string out;
  // The size is only a hint for the allocation: some files, such as those under /proc, report 0
  // yet have content, so the loop reads until end of file.
  if (st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_error(errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

Result<std::string> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes,
                                      const std::function<Status(const struct stat&)>& check) {
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO, which the type
  // test then refuses.
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
  if (f.fd < 0) return fail(errno_error(errno));
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return fail(errno_error(errno));
  if (S_ISDIR(st.st_mode)) return fail(errno_error(EISDIR));
  if (!S_ISREG(st.st_mode)) return fail("not a regular file", ErrorKind::InvalidInput);
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) {
    return fail("larger than " + std::to_string(max_bytes) + " bytes", ErrorKind::InvalidInput);
  }
  // The status comes from the open descriptor, so the check judges the very file that is read,
  // even if the path is replaced meanwhile.
  if (check) {
    if (auto checked = check(st); !checked) return fail(checked.error());
  }
  // Sized once from the status, so a file that grows during the read is cut at that size and
  // cannot pass max_bytes.
  std::string out(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::read(f.fd, out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_error(errno));
    }
    if (n == 0) break;  // shrank meanwhile
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

Result<std::string> read_text_file(const std::filesystem::path& path) {
  auto data = read_file(path);
  if (!data) return data;
  if (!is_valid_utf8(*data)) return fail("stream did not contain valid UTF-8", ErrorKind::InvalidInput);
  return data;
}

Status write_file(const std::filesystem::path& path, std::string_view data, unsigned mode) {
  Fd f{::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode)};
  if (f.fd < 0) return fail(errno_error(errno));
  return write_all(f.fd, data);
}

Status sync_directory(const std::filesystem::path& dir) {
  // A bare name such as "state.json" has an empty parent path, which stands for the current
  // directory.
  const std::filesystem::path d = dir.empty() ? std::filesystem::path(".") : dir;
  Fd f{::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (f.fd < 0) return fail(errno_error(errno));
  // EINVAL means that the file system cannot sync a directory, which is accepted.
  if (::fsync(f.fd) != 0 && errno != EINVAL) return fail(errno_error(errno));
  return {};
}

// The order matters: the data is synced before the rename, so a crash cannot leave the new name on
// unwritten content, and the directory is synced after it to make the rename itself durable. If
// only that last step fails, an error is returned although the new content is already in place.
Status atomic_replace(const std::filesystem::path& path, std::string_view data, unsigned mode,
                      const std::filesystem::path& tmp_path) {
  // By default "a/b.json" is written as "a/b.json.tmp": the same directory keeps both names on one
  // file system, which rename requires. A caller's own tmp_path must meet that too.
  const std::filesystem::path tmp = tmp_path.empty() ? std::filesystem::path(path.native() + ".tmp") : tmp_path;
  // A temporary file that could not be completed is removed: it would hold a partial copy.
  const auto abandon = [&tmp](int error) {
    ::unlink(tmp.c_str());
    return fail(errno_error(error));
  };
  {
    Fd f{::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode)};
    if (f.fd < 0) return fail(errno_error(errno));
    // A file that existed before keeps its old permission bits through O_CREAT; set ours.
    if (::fchmod(f.fd, mode) != 0) return abandon(errno);
    if (auto st = write_all(f.fd, data); !st) {
      ::unlink(tmp.c_str());
      return st;
    }
    if (::fsync(f.fd) != 0) return abandon(errno);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) return abandon(errno);
  return sync_directory(path.parent_path());
}

Status append_synced(const std::filesystem::path& path, std::string_view data, unsigned mode) {
  Fd f{::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC, mode)};
  if (f.fd < 0) return fail(errno_error(errno));
  if (auto st = write_all(f.fd, data); !st) return st;
  // fdatasync also flushes the new file length, without which the appended bytes could not be read
  // back.
  if (::fdatasync(f.fd) != 0) return fail(errno_error(errno));
  return {};
}

Status create_dirs(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  std::error_code ec;
  // Directories that already exist are not an error.
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail(errno_error(ec.value()));
  return {};
}

}  // namespace plat
