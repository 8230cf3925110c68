/* A preloaded library for tests of what a program leaves on disk when a file operation goes wrong:
 * it stops the process at a chosen file operation, makes chosen operations fail as a failing disk
 * would, and records what reached storage.
 *
 * Kinds of operation: create (an open with O_CREAT), write (write, pwrite, writev, ftruncate),
 * fsync (fsync, fdatasync), rename, unlink (unlink, unlinkat, remove), mkdir, link (link, linkat)
 * and read (read, pread).
 *
 * VL_FAULT_OP      a kind: the process is killed (SIGKILL) right before its VL_FAULT_AT-th operation
 * VL_FAULT_AT      of that kind
 * VL_FAULT_ERRORS  "kind:k[:name][,...]": the k-th operation of that kind (on an entry of that file
 *                  name, when one is given) fails, without being done, with the error VL_FAULT_ERRNO
 *                  (a number; EIO when not given)
 * VL_FAULT_THEN    kinds ("rename,unlink"): once an operation was made to fail, every later counted
 *                  operation of these kinds fails too, as on a disk that went away
 * VL_FAULT_PREFIX  only operations on paths starting with this text count (fsync and write, which
 *                  take no path, always count)
 * VL_FAULT_UNDER   only operations on entries inside this folder count, whatever way the program
 *                  names them (a path, a name in an open folder, an open file)
 * VL_FAULT_PROGRAM only a process of this program name counts (not the programs it starts)
 * VL_FAULT_LOG     a file to which every operation made to fail appends "<kind> <name>"
 * VL_SYNC_LOG      a file to which every fsync/fdatasync appends "<device> <inode> <size>"
 * VL_OP_COUNTS     a file written at exit with the count of each kind: "rename N\nunlink N\n..."
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

enum { OP_RENAME, OP_UNLINK, OP_FSYNC, OP_CREATE, OP_WRITE, OP_MKDIR, OP_LINK, OP_READ, OP_KINDS };
static const char *const kNames[OP_KINDS] = {"rename", "unlink", "fsync", "create",
                                             "write",  "mkdir",  "link",  "read"};

enum { kMaxErrors = 8 };

static atomic_long counts[OP_KINDS];
static int active = 1;
static int fault_op = -1;
static long fault_at = 0;
static struct {
  int op;
  long at;
  char name[NAME_MAX + 1]; /* "" for any entry */
  atomic_long seen;
} errors[kMaxErrors];
static int errors_by_name = 0;
static int error_count = 0;
static int error_value = EIO;
static const char *prefix = NULL;
static char under[PATH_MAX];
static size_t under_length = 0;
static int sync_log = -1;
static int fault_log = -1;
static int then_kinds = 0;
static atomic_int failed_once;

static void *next(const char *name) { return dlsym(RTLD_NEXT, name); }

/* A line into one of the shim's own logs, through the system's write: no operation of the program. */
static void log_line(int fd, const char *line, int length) {
  static ssize_t (*real_write)(int, const void *, size_t);
  if (!real_write) real_write = (ssize_t(*)(int, const void *, size_t))next("write");
  if (fd >= 0 && length > 0) (void)!real_write(fd, line, (size_t)length);
}

static int kind_named(const char *name, size_t length) {
  for (int i = 0; i < OP_KINDS; ++i) {
    if (strlen(kNames[i]) == length && strncmp(name, kNames[i], length) == 0) return i;
  }
  return -1;
}

static void read_errors(const char *list) {
  while (list && *list && error_count < kMaxErrors) {
    const char *colon = strchr(list, ':');
    if (!colon) return;
    const int op = kind_named(list, (size_t)(colon - list));
    char *end = NULL;
    const long at = strtol(colon + 1, &end, 10);
    const char *name = end && *end == ':' ? end + 1 : NULL;
    const char *stop = strchr(name ? name : end, ',');
    if (op >= 0 && at > 0) {
      errors[error_count].op = op;
      errors[error_count].at = at;
      if (name) {
        const size_t length = stop ? (size_t)(stop - name) : strlen(name);
        snprintf(errors[error_count].name, sizeof errors[error_count].name, "%.*s", (int)length, name);
        errors_by_name = 1;
      }
      ++error_count;
    }
    list = stop ? stop + 1 : NULL;
  }
}

__attribute__((constructor)) static void shim_init(void) {
  const char *program = getenv("VL_FAULT_PROGRAM");
  if (program && strcmp(program, program_invocation_short_name) != 0) {
    active = 0;
    return;
  }
  const char *op = getenv("VL_FAULT_OP");
  const char *at = getenv("VL_FAULT_AT");
  if (op && at) {
    fault_op = kind_named(op, strlen(op));
    fault_at = atol(at);
  }
  read_errors(getenv("VL_FAULT_ERRORS"));
  for (const char *then = getenv("VL_FAULT_THEN"); then && *then;) {
    const size_t length = strcspn(then, ",");
    const int kind = kind_named(then, length);
    if (kind >= 0) then_kinds |= 1 << kind;
    then += length + (then[length] == ',');
  }
  const char *value = getenv("VL_FAULT_ERRNO");
  if (value && atoi(value) > 0) error_value = atoi(value);
  prefix = getenv("VL_FAULT_PREFIX");
  const char *folder = getenv("VL_FAULT_UNDER");
  if (folder && realpath(folder, under)) under_length = strlen(under);
  const char *log = getenv("VL_SYNC_LOG");
  /* the system's own open: the log is no operation of the program */
  int (*real_open)(const char *, int, ...) = (int (*)(const char *, int, ...))next("open");
  if (log && real_open) sync_log = real_open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  const char *faults = getenv("VL_FAULT_LOG");
  if (faults && real_open) fault_log = real_open(faults, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
}

__attribute__((destructor)) static void shim_report(void) {
  const char *path = getenv("VL_OP_COUNTS");
  if (!active || !path) return;
  FILE *out = fopen(path, "w");
  if (!out) return;
  for (int i = 0; i < OP_KINDS; ++i) fprintf(out, "%s %ld\n", kNames[i], atomic_load(&counts[i]));
  fclose(out);
}

static int is_under(const char *resolved) {
  return strncmp(resolved, under, under_length) == 0 &&
         (resolved[under_length] == '\0' || resolved[under_length] == '/');
}

/* Whether the entry `name` in the folder `folder` (a path; "" for the working folder) lies under
 * VL_FAULT_UNDER: its folder resolved through every link, its own name kept. */
static int entry_under(const char *folder, const char *name) {
  char joined[PATH_MAX * 2];
  char resolved[PATH_MAX];
  const char *slash = strrchr(name, '/');
  if (slash) {
    snprintf(joined, sizeof joined, "%s%s%.*s", folder, *folder && name[0] != '/' ? "/" : "",
             (int)(slash - name), name);
    if (joined[0] == '\0') strcpy(joined, "/");
    name = slash + 1;
  } else {
    snprintf(joined, sizeof joined, "%s", *folder ? folder : ".");
  }
  if (!realpath(joined, resolved)) return 0;
  snprintf(joined, sizeof joined, "%s/%s", resolved, name);
  return is_under(joined);
}

static int fd_path(int fd, char *out, size_t size) {
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, out, size - 1);
  if (n < 0) return 0;
  out[n] = '\0';
  return 1;
}

static int counted_path(const char *path) {
  if (!path || (prefix && strncmp(path, prefix, strlen(prefix)) != 0)) return 0;
  return under_length == 0 || entry_under("", path);
}

static int counted_at(int dirfd, const char *path) {
  if (!path) return 0;
  if (under_length == 0 || path[0] == '/') return counted_path(path);
  char folder[PATH_MAX];
  if (dirfd == AT_FDCWD) {
    if (!getcwd(folder, sizeof folder)) return 0;
  } else if (!fd_path(dirfd, folder, sizeof folder)) {
    return 0;
  }
  return entry_under(folder, path);
}

static int counted_fd(int fd) {
  if (under_length == 0) return 1;
  char path[PATH_MAX];
  return fd_path(fd, path, sizeof path) && is_under(path);
}

static const char *base_name(const char *path) {
  const char *slash = strrchr(path, '/');
  return slash ? slash + 1 : path;
}

/* Counts one operation of kind `op` on the entry of file name `name` (NULL when not known);
 * nonzero when it is to fail (errno is then set). */
static int tick_named(int op, const char *name) {
  if (!active) return 0;
  const long n = atomic_fetch_add(&counts[op], 1) + 1;
  if (op == fault_op && n == fault_at) raise(SIGKILL);
  int failing = atomic_load(&failed_once) && (then_kinds & (1 << op));
  for (int i = 0; i < error_count && !failing; ++i) {
    if (errors[i].op != op) continue;
    if (errors[i].name[0] != '\0' && (!name || strcmp(errors[i].name, name) != 0)) continue;
    failing = atomic_fetch_add(&errors[i].seen, 1) + 1 == errors[i].at;
  }
  if (!failing) return 0;
  atomic_store(&failed_once, 1);
  char line[NAME_MAX + 32];
  log_line(fault_log, line, snprintf(line, sizeof line, "%s %s\n", kNames[op], name ? name : "?"));
  errno = error_value;
  return 1;
}

static int tick_path(int op, const char *path) { return tick_named(op, base_name(path)); }

static int tick_fd(int op, int fd) {
  char path[PATH_MAX];
  if ((!errors_by_name && fault_log < 0) || !fd_path(fd, path, sizeof path)) return tick_named(op, NULL);
  return tick_named(op, base_name(path));
}

int rename(const char *from, const char *to) {
  static int (*real)(const char *, const char *);
  if (!real) real = (int (*)(const char *, const char *))next("rename");
  if (active && counted_path(from) && tick_path(OP_RENAME, from)) return -1;
  return real(from, to);
}

int renameat(int fromfd, const char *from, int tofd, const char *to) {
  static int (*real)(int, const char *, int, const char *);
  if (!real) real = (int (*)(int, const char *, int, const char *))next("renameat");
  if (active && counted_at(fromfd, from) && tick_path(OP_RENAME, from)) return -1;
  return real(fromfd, from, tofd, to);
}

int renameat2(int fromfd, const char *from, int tofd, const char *to, unsigned int flags) {
  static int (*real)(int, const char *, int, const char *, unsigned int);
  if (!real) real = (int (*)(int, const char *, int, const char *, unsigned int))next("renameat2");
  if (active && counted_at(fromfd, from) && tick_path(OP_RENAME, from)) return -1;
  return real(fromfd, from, tofd, to, flags);
}

int unlink(const char *path) {
  static int (*real)(const char *);
  if (!real) real = (int (*)(const char *))next("unlink");
  if (active && counted_path(path) && tick_path(OP_UNLINK, path)) return -1;
  return real(path);
}

int unlinkat(int dirfd, const char *path, int flags) {
  static int (*real)(int, const char *, int);
  if (!real) real = (int (*)(int, const char *, int))next("unlinkat");
  if (active && counted_at(dirfd, path) && tick_path(OP_UNLINK, path)) return -1;
  return real(dirfd, path, flags);
}

int remove(const char *path) {
  static int (*real)(const char *);
  if (!real) real = (int (*)(const char *))next("remove");
  if (active && counted_path(path) && tick_path(OP_UNLINK, path)) return -1;
  return real(path);
}

int mkdir(const char *path, mode_t mode) {
  static int (*real)(const char *, mode_t);
  if (!real) real = (int (*)(const char *, mode_t))next("mkdir");
  if (active && counted_path(path) && tick_path(OP_MKDIR, path)) return -1;
  return real(path, mode);
}

int mkdirat(int dirfd, const char *path, mode_t mode) {
  static int (*real)(int, const char *, mode_t);
  if (!real) real = (int (*)(int, const char *, mode_t))next("mkdirat");
  if (active && counted_at(dirfd, path) && tick_path(OP_MKDIR, path)) return -1;
  return real(dirfd, path, mode);
}

static void log_sync(int fd) {
  struct stat st;
  if (sync_log < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
  char line[96];
  log_line(sync_log, line,
           snprintf(line, sizeof line, "%lu %lu %lld\n", (unsigned long)st.st_dev, (unsigned long)st.st_ino,
                    (long long)st.st_size));
}

int fsync(int fd) {
  static int (*real)(int);
  if (!real) real = (int (*)(int))next("fsync");
  if (active && counted_fd(fd) && tick_fd(OP_FSYNC, fd)) return -1;
  const int rc = real(fd);
  if (rc == 0) log_sync(fd);
  return rc;
}

int fdatasync(int fd) {
  static int (*real)(int);
  if (!real) real = (int (*)(int))next("fdatasync");
  if (active && counted_fd(fd) && tick_fd(OP_FSYNC, fd)) return -1;
  const int rc = real(fd);
  if (rc == 0) log_sync(fd);
  return rc;
}

ssize_t write(int fd, const void *data, size_t size) {
  static ssize_t (*real)(int, const void *, size_t);
  if (!real) real = (ssize_t(*)(int, const void *, size_t))next("write");
  if (active && counted_fd(fd) && tick_fd(OP_WRITE, fd)) return -1;
  return real(fd, data, size);
}

ssize_t pwrite(int fd, const void *data, size_t size, off_t offset) {
  static ssize_t (*real)(int, const void *, size_t, off_t);
  if (!real) real = (ssize_t(*)(int, const void *, size_t, off_t))next("pwrite");
  if (active && counted_fd(fd) && tick_fd(OP_WRITE, fd)) return -1;
  return real(fd, data, size, offset);
}

/* pwrite64 is pwrite on 64-bit systems: one counting function for both names. */
ssize_t pwrite64(int fd, const void *data, size_t size, off_t offset) __attribute__((alias("pwrite")));

ssize_t writev(int fd, const struct iovec *parts, int count) {
  static ssize_t (*real)(int, const struct iovec *, int);
  if (!real) real = (ssize_t(*)(int, const struct iovec *, int))next("writev");
  if (active && counted_fd(fd) && tick_fd(OP_WRITE, fd)) return -1;
  return real(fd, parts, count);
}

int ftruncate(int fd, off_t length) {
  static int (*real)(int, off_t);
  if (!real) real = (int (*)(int, off_t))next("ftruncate");
  if (active && counted_fd(fd) && tick_fd(OP_WRITE, fd)) return -1;
  return real(fd, length);
}

int ftruncate64(int fd, off_t length) __attribute__((alias("ftruncate")));

int link(const char *from, const char *to) {
  static int (*real)(const char *, const char *);
  if (!real) real = (int (*)(const char *, const char *))next("link");
  if (active && counted_path(from) && tick_path(OP_LINK, from)) return -1;
  return real(from, to);
}

int linkat(int fromfd, const char *from, int tofd, const char *to, int flags) {
  static int (*real)(int, const char *, int, const char *, int);
  if (!real) real = (int (*)(int, const char *, int, const char *, int))next("linkat");
  if (active && counted_at(fromfd, from) && tick_path(OP_LINK, from)) return -1;
  return real(fromfd, from, tofd, to, flags);
}

ssize_t read(int fd, void *data, size_t size) {
  static ssize_t (*real)(int, void *, size_t);
  if (!real) real = (ssize_t(*)(int, void *, size_t))next("read");
  if (active && counted_fd(fd) && tick_fd(OP_READ, fd)) return -1;
  return real(fd, data, size);
}

ssize_t pread(int fd, void *data, size_t size, off_t offset) {
  static ssize_t (*real)(int, void *, size_t, off_t);
  if (!real) real = (ssize_t(*)(int, void *, size_t, off_t))next("pread");
  if (active && counted_fd(fd) && tick_fd(OP_READ, fd)) return -1;
  return real(fd, data, size, offset);
}

ssize_t pread64(int fd, void *data, size_t size, off_t offset) __attribute__((alias("pread")));

static mode_t mode_arg(int flags, va_list ap) {
  return (flags & (O_CREAT | O_TMPFILE)) ? (mode_t)va_arg(ap, int) : 0;
}

int open(const char *path, int flags, ...) {
  static int (*real)(const char *, int, ...);
  if (!real) real = (int (*)(const char *, int, ...))next("open");
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  if (active && (flags & O_CREAT) && counted_path(path) && tick_path(OP_CREATE, path)) return -1;
  return real(path, flags, mode);
}

/* open64 is open on 64-bit systems: one counting function for both names. */
int open64(const char *path, int flags, ...) __attribute__((alias("open")));

int openat(int dirfd, const char *path, int flags, ...) {
  static int (*real)(int, const char *, int, ...);
  if (!real) real = (int (*)(int, const char *, int, ...))next("openat");
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = mode_arg(flags, ap);
  va_end(ap);
  if (active && (flags & O_CREAT) && counted_at(dirfd, path) && tick_path(OP_CREATE, path)) return -1;
  return real(dirfd, path, flags, mode);
}

int openat64(int dirfd, const char *path, int flags, ...) __attribute__((alias("openat")));
