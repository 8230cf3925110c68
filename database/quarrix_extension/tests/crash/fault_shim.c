/* A preloaded library that stops its process at a chosen file operation and records what reached
 * storage, for the crash tests of the index writers.
 *
 * QX_FAULT_OP      rename | unlink | fsync | create: the kind of operation to stop at
 * QX_FAULT_AT      k: the process is killed (SIGKILL) right before its k-th operation of that kind
 * QX_FAULT_PREFIX  only operations on paths starting with this text count (fsync always counts)
 * QX_SYNC_LOG      a file to which every fsync/fdatasync appends "<device> <inode> <size>"
 * QX_OP_COUNTS     a file written at exit with the count of each kind: "rename N\nunlink N\n..."
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

enum { OP_RENAME, OP_UNLINK, OP_FSYNC, OP_CREATE, OP_KINDS };
static const char *const kNames[OP_KINDS] = {"rename", "unlink", "fsync", "create"};

static atomic_long counts[OP_KINDS];
static int fault_op = -1;
static long fault_at = 0;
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

static void tick(int op) {
  const long n = atomic_fetch_add(&counts[op], 1) + 1;
  if (op == fault_op && n == fault_at) raise(SIGKILL);
}

static void *next(const char *name) { return dlsym(RTLD_NEXT, name); }

int rename(const char *from, const char *to) {
  static int (*real)(const char *, const char *);
  if (!real) real = (int (*)(const char *, const char *))next("rename");
  if (counted_path(from)) tick(OP_RENAME);
  return real(from, to);
}

int renameat(int fromfd, const char *from, int tofd, const char *to) {
  static int (*real)(int, const char *, int, const char *);
  if (!real) real = (int (*)(int, const char *, int, const char *))next("renameat");
  if (counted_path(from)) tick(OP_RENAME);
  return real(fromfd, from, tofd, to);
}

int renameat2(int fromfd, const char *from, int tofd, const char *to, unsigned int flags) {
  static int (*real)(int, const char *, int, const char *, unsigned int);
  if (!real) real = (int (*)(int, const char *, int, const char *, unsigned int))next("renameat2");
  if (counted_path(from)) tick(OP_RENAME);
  return real(fromfd, from, tofd, to, flags);
}

int unlink(const char *path) {
  static int (*real)(const char *);
  if (!real) real = (int (*)(const char *))next("unlink");
  if (counted_path(path)) tick(OP_UNLINK);
  return real(path);
}

int unlinkat(int dirfd, const char *path, int flags) {
  static int (*real)(int, const char *, int);
  if (!real) real = (int (*)(int, const char *, int))next("unlinkat");
  if (counted_path(path)) tick(OP_UNLINK);
  return real(dirfd, path, flags);
}

int remove(const char *path) {
  static int (*real)(const char *);
  if (!real) real = (int (*)(const char *))next("remove");
  if (counted_path(path)) tick(OP_UNLINK);
  return real(path);
}

static void log_sync(int fd) {
  struct stat st;
  if (sync_log < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
  char line[96];
  const int len = snprintf(line, sizeof line, "%lu %lu %lld\n", (unsigned long)st.st_dev, (unsigned long)st.st_ino,
                           (long long)st.st_size);
  if (len > 0) (void)!write(sync_log, line, (size_t)len);
}

int fsync(int fd) {
  static int (*real)(int);
  if (!real) real = (int (*)(int))next("fsync");
  tick(OP_FSYNC);
  const int rc = real(fd);
  if (rc == 0) log_sync(fd);
  return rc;
}

int fdatasync(int fd) {
  static int (*real)(int);
  if (!real) real = (int (*)(int))next("fdatasync");
  tick(OP_FSYNC);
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
  if ((flags & O_CREAT) && counted_path(path)) tick(OP_CREATE);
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
  if ((flags & O_CREAT) && counted_path(path)) tick(OP_CREATE);
  return real(dirfd, path, flags, mode);
}
