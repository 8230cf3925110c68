/* A preloaded library that stops its process at a chosen file operation, or makes that operation fail,
 * and records what reached storage, for the crash and fault tests of the index writers.
 *
 * QX_FAULT_OP      rename | unlink | fsync | create | mkdir | link | write | read: the kind of operation
 * QX_FAULT_AT      k: the k-th operation of that kind is the one
 * QX_FAULT_ACTION  kill (default): the process is killed (SIGKILL) right before it;
 *                  fail: it is not done and fails with EIO
 * QX_FAULT_THEN    with fail: kinds (comma-separated) whose every counted operation after it fails too
 * QX_FAULT_PREFIX  only operations on paths starting with this text count (fsync always counts; write
 *                  and read count on descriptors above 2 of files whose path starts with it)
 * QX_SYNC_LOG      a file to which every fsync/fdatasync appends "<device> <inode> <size>"
 * QX_OP_COUNTS     a file written at exit with the count of each kind: "rename N\nunlink N\n..."
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

enum { OP_RENAME, OP_UNLINK, OP_FSYNC, OP_CREATE, OP_MKDIR, OP_LINK, OP_WRITE, OP_READ, OP_KINDS };
static const char *const kNames[OP_KINDS] = {"rename", "unlink", "fsync", "create", "mkdir", "link", "write", "read"};

static atomic_long counts[OP_KINDS];
static int fault_op = -1;
static long fault_at = 0;
static int fault_fails = 0;
static int then_kinds = 0;
static atomic_int fault_done;
static const char *prefix = NULL;
static int sync_log = -1;

__attribute__((constructor)) static void shim_init(void) {
  const char *op = getenv("QX_FAULT_OP");
  const char *at = getenv("QX_FAULT_AT");
  if (op && at) {
    for (int i = 0; i < OP_KINDS; ++i) {
      if (strcmp(op, kNames[i]) == 0) fault_op = i;
    }
    fault_at = atol(at);
  }
  const char *action = getenv("QX_FAULT_ACTION");
  fault_fails = action && strcmp(action, "fail") == 0;
  for (const char *then = getenv("QX_FAULT_THEN"); then && *then;) {
    const size_t length = strcspn(then, ",");
    for (int i = 0; i < OP_KINDS; ++i) {
      if (strlen(kNames[i]) == length && strncmp(then, kNames[i], length) == 0) then_kinds |= 1 << i;
    }
    then += length + (then[length] == ',');
  }
  prefix = getenv("QX_FAULT_PREFIX");
  const char *log = getenv("QX_SYNC_LOG");
  /* the system's own open: the log is no operation of the program */
  int (*real_open)(const char *, int, ...) = (int (*)(const char *, int, ...))dlsym(RTLD_NEXT, "open");
  if (log && real_open) sync_log = real_open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
}

__attribute__((destructor)) static void shim_report(void) {
  const char *path = getenv("QX_OP_COUNTS");
  if (!path) return;
  FILE *out = fopen(path, "w");
  if (!out) return;
  for (int i = 0; i < OP_KINDS; ++i) fprintf(out, "%s %ld\n", kNames[i], atomic_load(&counts[i]));
  fclose(out);
}

static int counted_path(const char *path) {
  return path != NULL && (prefix == NULL || strncmp(path, prefix, strlen(prefix)) == 0);
}

/* Counts the operation; nonzero when it is to fail (the caller then returns -1 with EIO). */
static int tick(int op) {
  const long n = atomic_fetch_add(&counts[op], 1) + 1;
  const int failing = (op == fault_op && n == fault_at) || (atomic_load(&fault_done) && (then_kinds & (1 << op)));
  if (!failing) return 0;
  if (!fault_fails) raise(SIGKILL);
  atomic_store(&fault_done, 1);
  errno = EIO;
  return 1;
}

static void *next(const char *name) { return dlsym(RTLD_NEXT, name); }

/* Whether the open descriptor's file lies below the prefix. */
static int fd_counted(int fd) {
  if (prefix == NULL) return 1;
  char link[64];
  char target[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  static ssize_t (*real_readlink)(const char *, char *, size_t);
  if (!real_readlink) real_readlink = (ssize_t(*)(const char *, char *, size_t))next("readlink");
  const ssize_t n = real_readlink(link, target, sizeof target - 1);
  if (n < 0) return 0;
  target[n] = '\0';
  return counted_path(target);
}

/* A name given relative to a folder descriptor counts by that folder's place. */
static int counted_at(int dirfd, const char *path) {
  if (path == NULL) return 0;
  if (path[0] == '/' || dirfd == AT_FDCWD) return counted_path(path);
  return fd_counted(dirfd);
}

/* Data moved through a descriptor (standard input, output and error never count). */
static int counted_fd(int fd) { return fd > 2 && fd_counted(fd); }

int rename(const char *from, const char *to) {
  static int (*real)(const char *, const char *);
  if (!real) real = (int (*)(const char *, const char *))next("rename");
  if (counted_path(from) && tick(OP_RENAME)) return -1;
  return real(from, to);
}

int renameat(int fromfd, const char *from, int tofd, const char *to) {
  static int (*real)(int, const char *, int, const char *);
  if (!real) real = (int (*)(int, const char *, int, const char *))next("renameat");
  if (counted_at(fromfd, from) && tick(OP_RENAME)) return -1;
  return real(fromfd, from, tofd, to);
}

int renameat2(int fromfd, const char *from, int tofd, const char *to, unsigned int flags) {
  static int (*real)(int, const char *, int, const char *, unsigned int);
  if (!real) real = (int (*)(int, const char *, int, const char *, unsigned int))next("renameat2");
  if (counted_at(fromfd, from) && tick(OP_RENAME)) return -1;
  return real(fromfd, from, tofd, to, flags);
}

int unlink(const char *path) {
  static int (*real)(const char *);
  if (!real) real = (int (*)(const char *))next("unlink");
  if (counted_path(path) && tick(OP_UNLINK)) return -1;
  return real(path);
}

int unlinkat(int dirfd, const char *path, int flags) {
  static int (*real)(int, const char *, int);
  if (!real) real = (int (*)(int, const char *, int))next("unlinkat");
  if (counted_at(dirfd, path) && tick(OP_UNLINK)) return -1;
  return real(dirfd, path, flags);
}

int remove(const char *path) {
  static int (*real)(const char *);
  if (!real) real = (int (*)(const char *))next("remove");
  if (counted_path(path) && tick(OP_UNLINK)) return -1;
  return real(path);
}

static void log_sync(int fd) {
  struct stat st;
  if (sync_log < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
  char line[96];
  const int len = snprintf(line, sizeof line, "%lu %lu %lld\n", (unsigned long)st.st_dev, (unsigned long)st.st_ino,
                           (long long)st.st_size);
  static ssize_t (*real_write)(int, const void *, size_t);
  if (!real_write) real_write = (ssize_t(*)(int, const void *, size_t))next("write");
  if (len > 0) (void)!real_write(sync_log, line, (size_t)len);
}

int fsync(int fd) {
  static int (*real)(int);
  if (!real) real = (int (*)(int))next("fsync");
  if (tick(OP_FSYNC)) return -1;
  const int rc = real(fd);
  if (rc == 0) log_sync(fd);
  return rc;
}

int fdatasync(int fd) {
  static int (*real)(int);
  if (!real) real = (int (*)(int))next("fdatasync");
  if (tick(OP_FSYNC)) return -1;
  const int rc = real(fd);
  if (rc == 0) log_sync(fd);
  return rc;
}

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
  if ((flags & O_CREAT) && counted_path(path) && tick(OP_CREATE)) return -1;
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
  if ((flags & O_CREAT) && counted_at(dirfd, path) && tick(OP_CREATE)) return -1;
  return real(dirfd, path, flags, mode);
}

int mkdir(const char *path, mode_t mode) {
  static int (*real)(const char *, mode_t);
  if (!real) real = (int (*)(const char *, mode_t))next("mkdir");
  if (counted_path(path) && tick(OP_MKDIR)) return -1;
  return real(path, mode);
}

int mkdirat(int dirfd, const char *path, mode_t mode) {
  static int (*real)(int, const char *, mode_t);
  if (!real) real = (int (*)(int, const char *, mode_t))next("mkdirat");
  if (counted_at(dirfd, path) && tick(OP_MKDIR)) return -1;
  return real(dirfd, path, mode);
}

int link(const char *from, const char *to) {
  static int (*real)(const char *, const char *);
  if (!real) real = (int (*)(const char *, const char *))next("link");
  if (counted_path(from) && tick(OP_LINK)) return -1;
  return real(from, to);
}

int linkat(int fromfd, const char *from, int tofd, const char *to, int flags) {
  static int (*real)(int, const char *, int, const char *, int);
  if (!real) real = (int (*)(int, const char *, int, const char *, int))next("linkat");
  if (counted_at(fromfd, from) && tick(OP_LINK)) return -1;
  return real(fromfd, from, tofd, to, flags);
}

ssize_t write(int fd, const void *data, size_t size) {
  static ssize_t (*real)(int, const void *, size_t);
  if (!real) real = (ssize_t(*)(int, const void *, size_t))next("write");
  if (counted_fd(fd) && tick(OP_WRITE)) return -1;
  return real(fd, data, size);
}

ssize_t pwrite(int fd, const void *data, size_t size, off_t offset) {
  static ssize_t (*real)(int, const void *, size_t, off_t);
  if (!real) real = (ssize_t(*)(int, const void *, size_t, off_t))next("pwrite");
  if (counted_fd(fd) && tick(OP_WRITE)) return -1;
  return real(fd, data, size, offset);
}

ssize_t read(int fd, void *data, size_t size) {
  static ssize_t (*real)(int, void *, size_t);
  if (!real) real = (ssize_t(*)(int, void *, size_t))next("read");
  if (counted_fd(fd) && tick(OP_READ)) return -1;
  return real(fd, data, size);
}

ssize_t pread(int fd, void *data, size_t size, off_t offset) {
  static ssize_t (*real)(int, void *, size_t, off_t);
  if (!real) real = (ssize_t(*)(int, void *, size_t, off_t))next("pread");
  if (counted_fd(fd) && tick(OP_READ)) return -1;
  return real(fd, data, size, offset);
}

/* The 64-bit names of the same calls. */
int openat64(int dirfd, const char *path, int flags, ...) __attribute__((alias("openat")));
ssize_t pwrite64(int fd, const void *data, size_t size, off_t offset) __attribute__((alias("pwrite")));
ssize_t pread64(int fd, void *data, size_t size, off_t offset) __attribute__((alias("pread")));
