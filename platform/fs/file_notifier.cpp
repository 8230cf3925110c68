/*
 * Runs an inotify loop on its own thread and turns raw records into FileEvents with full paths.
 * The kernel names only a watch descriptor and an entry, so dirs_ maps descriptors back to
 * directories; it is filled by whichever thread adds a watch and read by the loop, with mutex_
 * guarding it and roots_. New directories met by the loop go through add_tree, and a queue
 * overflow sends every root through it again. An eventfd polled beside inotify lets stop() end a
 * wait that has no timeout.
 */
#include "platform/fs/file_notifier.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace plat {

namespace fs = std::filesystem;

namespace {
// IN_ONLYDIR makes adding a watch fail with ENOTDIR when the path is no longer a directory, a case
// add_tree passes over.
constexpr std::uint32_t kDirMask = IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM | IN_DELETE_SELF | IN_ONLYDIR;
}

Result<std::unique_ptr<FileNotifier>> FileNotifier::create(EventCallback on_event, ErrorCallback on_error) {
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return fail(errno_error(errno));
  const int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake < 0) {
    const int err = errno;
    ::close(fd);
    return fail(errno_error(err));
  }
  std::unique_ptr<FileNotifier> n(new FileNotifier(fd, wake, std::move(on_event), std::move(on_error)));
  n->thread_ = std::thread([p = n.get()] { p->run(); });
  return n;
}

FileNotifier::FileNotifier(int inotify_fd, int wake_fd, EventCallback on_event, ErrorCallback on_error)
    : inotify_fd_(inotify_fd), wake_fd_(wake_fd), on_event_(std::move(on_event)), on_error_(std::move(on_error)) {}

FileNotifier::~FileNotifier() {
  stop();
  ::close(inotify_fd_);
  ::close(wake_fd_);
}

// Must be called from a thread other than the notifier's own, because a thread cannot join itself.
// The descriptors stay open until the destructor closes them, after the join.
void FileNotifier::stop() {
  if (stopping_.exchange(true)) {
    if (thread_.joinable()) thread_.join();
    return;
  }
  // Any non-zero count makes the eventfd readable, which wakes the poll in run().
  const std::uint64_t one = 1;
  (void)::write(wake_fd_, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
}

// A failure on the root itself is returned and leaves nothing registered, while failures further
// down go to the error callback and do not stop the walk.
Status FileNotifier::watch_recursive(const fs::path& dir) {
  const int wd = ::inotify_add_watch(inotify_fd_, dir.c_str(), kDirMask);
  if (wd < 0) return fail(errno_error(errno));
  {
    std::lock_guard lock(mutex_);
    dirs_[wd] = dir;
    roots_.push_back(dir);
  }
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code type_ec;
    // Links to directories are not followed, so a link pointing back up the tree cannot cause
    // endless recursion.
    if (it->is_directory(type_ec) && !it->is_symlink(type_ec)) add_tree(it->path(), false);
  }
  return {};
}

// The watch is added before the listing, so a file created in between is seen at least once; it
// may be reported twice, by the listing and by its own event. Watching a directory again yields
// the same descriptor, so a rescan just overwrites its entry.
void FileNotifier::add_tree(const fs::path& dir, bool report) {
  const int wd = ::inotify_add_watch(inotify_fd_, dir.c_str(), kDirMask);
  if (wd < 0) {
    // A directory that vanished or was replaced before the watch was added is normal churn and not
    // reported.
    if (errno != ENOENT && errno != ENOTDIR) on_error_(errno_error("Failed to watch " + dir.string(), errno));
    return;
  }
  {
    std::lock_guard lock(mutex_);
    dirs_[wd] = dir;
  }
  // Anything created in the directory before its watch existed is found by listing it.
  FileEvent found{FileEvent::Kind::Create, {}};
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code type_ec;
    if (it->is_directory(type_ec) && !it->is_symlink(type_ec)) {
      add_tree(it->path(), report);
    } else if (report) {
      found.paths.push_back(it->path());
    }
  }
  if (!found.paths.empty()) on_event_(found);
}

void FileNotifier::rescan() {
  std::vector<fs::path> roots;
  {
    std::lock_guard lock(mutex_);
    // Copied so that the lock is free again when add_tree takes it.
    roots = roots_;
  }
  for (const auto& root : roots) add_tree(root, true);
}

void FileNotifier::run() {
  alignas(inotify_event) char buf[64 * 1024];
  while (!stopping_.load()) {
    pollfd fds[2] = {{inotify_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      on_error_(errno_error("poll", errno));
      return;
    }
    if (stopping_.load() || (fds[1].revents & POLLIN) != 0) return;
    for (;;) {
      const ssize_t n = ::read(inotify_fd_, buf, sizeof buf);
      if (n < 0) {
        if (errno != EAGAIN && errno != EINTR) on_error_(errno_error("inotify read", errno));
        break;
      }
      for (ssize_t off = 0; off < n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
        // Records vary in length: ev->len counts the name with its padding, so a 16-byte header
        // with a 16-byte name field moves off by 32.
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        // Checked before the lookup because an overflow record carries descriptor -1, which
        // matches no directory.
        if ((ev->mask & IN_Q_OVERFLOW) != 0) {
          on_error_(Error("file change queue overflowed; rescanning the watched folders"));
          rescan();
          continue;
        }
        fs::path dir;
        {
          // Held only for the lookup: add_tree locks the same non-recursive mutex, and callbacks
          // should not run under it.
          std::lock_guard lock(mutex_);
          auto it = dirs_.find(ev->wd);
          if (it == dirs_.end()) continue;
          dir = it->second;
          if ((ev->mask & (IN_IGNORED | IN_DELETE_SELF)) != 0) {
            // IN_IGNORED is the last record for a descriptor, so the mapping stays until then.
            if ((ev->mask & IN_IGNORED) != 0) dirs_.erase(it);
            continue;
          }
        }
        // Without a name the event concerns the watched directory itself, not an entry in it.
        if (ev->len == 0) continue;
        const fs::path path = dir / ev->name;
        const bool removed = (ev->mask & (IN_DELETE | IN_MOVED_FROM)) != 0;
        if ((ev->mask & IN_ISDIR) != 0) {
          if ((ev->mask & (IN_CREATE | IN_MOVED_TO)) != 0) add_tree(path, true);
          if (removed) on_event_(FileEvent{FileEvent::Kind::Remove, {path}, true});
          continue;
        }
        FileEvent event;
        if ((ev->mask & (IN_CREATE | IN_MOVED_TO)) != 0) event.kind = FileEvent::Kind::Create;
        else if ((ev->mask & (IN_MODIFY | IN_CLOSE_WRITE)) != 0) event.kind = FileEvent::Kind::Modify;
        else if (removed) event.kind = FileEvent::Kind::Remove;
        event.paths.push_back(path);
        on_event_(event);
      }
    }
  }
}

}  // namespace plat
