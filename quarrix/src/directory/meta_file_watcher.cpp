/*
 * Polls one file from a detached thread and broadcasts to the subscribers when its checksum
 * changes. The thread and the watcher share one Shared block, so the thread can finish its round
 * after the watcher is gone. Its state moves from 0 to 1 at the first watch and to 2 in the
 * destructor.
 */
#include "quarrix/src/directory/meta_file_watcher.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

#include "platform/text/utf8.hpp"
#include "quarrix/src/directory/index_file_open.hpp"
#include "quarrix/common/thread_name.hpp"

namespace quarrix {
namespace {

// The whole file, or nothing when it cannot be opened or read, or is no regular file of the folder.
std::optional<std::string> read_meta(const std::filesystem::path& path) {
  auto content = read_whole_index_file(AT_FDCWD, path.c_str());
  if (!content) return std::nullopt;
  return std::string(content->begin(), content->end());
}

}  // namespace

MetaFileWatcher::MetaFileWatcher(std::filesystem::path meta_path) : shared_(std::make_shared<Shared>()) {
  shared_->meta_path = std::move(meta_path);
}

MetaFileWatcher::~MetaFileWatcher() {
  {
    // Storing the state under the mutex keeps the thread from checking it, missing the notify and
    // then sleeping a full interval.
    std::lock_guard lock(shared_->mutex);
    shared_->state.store(2);
  }
  shared_->wake.notify_all();
}

std::optional<std::uint32_t> MetaFileWatcher::meta_checksum(std::string_view content) {
  if (!plat::is_valid_utf8(content)) return std::nullopt;
  uLong crc = crc32(0L, Z_NULL, 0);
  std::size_t start = 0;
  while (start < content.size()) {
    std::size_t end = content.find('\n', start);
    std::size_t next = end == std::string_view::npos ? content.size() : end + 1;
    if (end == std::string_view::npos) {
      // "a\r\nb\n" and "a\nb" both hash just the bytes "ab". A '\r' on a last line without '\n' is
      // kept.
      end = content.size();
    } else if (end > start && content[end - 1] == '\r') {
      --end;
    }
    crc = crc32_z(crc, reinterpret_cast<const Bytef*>(content.data() + start), end - start);
    start = next;
  }
  return static_cast<std::uint32_t>(crc);
}

WatchRegistration MetaFileWatcher::watch(WatchCallbackFn callback) {
  // Subscribing before the thread starts lets the first broadcast reach this callback.
  WatchRegistration registration = shared_->callbacks.subscribe(std::move(callback));
  int expected = 0;
  // Only the caller that moves the state from 0 to 1 starts a thread; later calls just subscribe.
  if (shared_->state.compare_exchange_strong(expected, 1)) {
    try {
      std::thread(run, shared_).detach();
    } catch (const std::system_error& e) {
      throw std::runtime_error(std::string("Failed to spawn meta file watcher thread: ") + e.what());
    }
  }
  return registration;
}

void MetaFileWatcher::run(std::shared_ptr<Shared> shared) {
  set_current_thread_name("thread-quarrix-meta-file-watcher");
  std::optional<std::uint32_t> last_checksum;
  while (shared->state.load() == 1) {
    if (auto content = read_meta(shared->meta_path)) {
      // An unreadable or non-UTF-8 file leaves last_checksum as it was, so the same content coming
      // back causes no broadcast.
      if (auto checksum = meta_checksum(*content); checksum && checksum != last_checksum) {
        last_checksum = checksum;
        (void)shared->callbacks.broadcast().wait();
      }
    }
    std::unique_lock lock(shared->mutex);
    shared->wake.wait_for(lock, kPollInterval, [&] { return shared->state.load() != 1; });
  }
}

}  // namespace quarrix
