#pragma once
// A recursive file-change notifier over inotify, running on a thread of its own. It watches every
// sub-directory of a watched tree, also those created later (files created in a new directory before
// its watch was added are reported too), reports creations, modifications and removals with full paths, and
// after a queue overflow rescans the trees and reports every file, so that no change goes unseen.

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/error/error.hpp"

namespace plat {

struct FileEvent {
  // Remove: deleted, or moved away (a move within the watched trees is also reported as a Create at
  // its new path).
  enum class Kind { Create, Modify, Remove, Other };
  Kind kind = Kind::Other;
  std::vector<std::filesystem::path> paths;
  bool directory = false;  // the paths are folders (reported only when removed)
};

class FileNotifier {
 public:
  // `on_event` and `on_error` run on the notifier's thread.
  using EventCallback = std::function<void(const FileEvent&)>;
  using ErrorCallback = std::function<void(const Error&)>;

  static Result<std::unique_ptr<FileNotifier>> create(EventCallback on_event, ErrorCallback on_error);
  ~FileNotifier();
  FileNotifier(const FileNotifier&) = delete;
  FileNotifier& operator=(const FileNotifier&) = delete;

  // Watches `dir` and every directory below it.
  Status watch_recursive(const std::filesystem::path& dir);
  // Stops the thread; no callback runs after this returns.
  void stop();

 private:
  FileNotifier(int inotify_fd, int wake_fd, EventCallback on_event, ErrorCallback on_error);
  void run();
  // Adds watches for `dir` and everything below it; reports the files found when `report` is set.
  void add_tree(const std::filesystem::path& dir, bool report);
  void rescan();

  int inotify_fd_;
  int wake_fd_;
  EventCallback on_event_;
  ErrorCallback on_error_;
  std::mutex mutex_;
  std::unordered_map<int, std::filesystem::path> dirs_;  // watch descriptor → directory
  std::vector<std::filesystem::path> roots_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace plat
