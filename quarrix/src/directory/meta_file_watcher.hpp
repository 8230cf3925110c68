#pragma once
// Notices changes of a folder's meta.json by polling it every 500 ms and comparing a CRC-32 of its
// lines; runs the callback list after each change (and after the first successful read). Started by
// the first watch, stopped when its directory goes away.

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "quarrix/src/directory/watch_callback_list.hpp"

namespace quarrix {

class MetaFileWatcher {
 public:
  static constexpr auto kPollInterval = std::chrono::milliseconds(500);

  explicit MetaFileWatcher(std::filesystem::path meta_path);
  MetaFileWatcher(const MetaFileWatcher&) = delete;
  MetaFileWatcher& operator=(const MetaFileWatcher&) = delete;
  // Stops the thread (it ends within one polling interval plus a running broadcast).
  ~MetaFileWatcher();

  // Subscribes the callback, then starts the thread if it was never started.
  WatchRegistration watch(WatchCallbackFn callback);

  // The checksum the watcher compares: CRC-32 over the bytes of every line, line ends excluded.
  // Nothing when the content is not valid UTF-8.
  static std::optional<std::uint32_t> meta_checksum(std::string_view content);

 private:
  struct Shared {
    std::filesystem::path meta_path;
    WatchCallbackList callbacks;
    std::atomic<int> state{0};  // 0 not started, 1 running, 2 stopped
    std::mutex mutex;
    std::condition_variable wake;
  };

  static void run(std::shared_ptr<Shared> shared);

  std::shared_ptr<Shared> shared_;
};

}  // namespace quarrix
