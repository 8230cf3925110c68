#pragma once
// Test support: file systems mounted for a test, where mounting is allowed (as root, with the
// tools): a tmpfs, and an ext4 image mounted through a loop device that can be mounted again through
// another loop device, so that the same files come back with another device number.

#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/testing/run_process.hpp"

namespace delivery_testing {

// A tmpfs at `at` (made when missing) while this lives; `why` says why not when `mounted` is false.
class Tmpfs {
 public:
  explicit Tmpfs(std::filesystem::path at) : at_(std::move(at)) {
    std::filesystem::create_directories(at_);
    if (::mount("tmpfs", at_.c_str(), "tmpfs", 0, "size=64m") == 0) {
      mounted_ = true;
    } else {
      why_ = std::string("cannot mount a tmpfs here (") + std::strerror(errno) + "): the test needs to mount as root";
    }
  }
  ~Tmpfs() { unmount(); }
  Tmpfs(const Tmpfs&) = delete;
  Tmpfs& operator=(const Tmpfs&) = delete;

  void unmount() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
    mounted_ = false;
  }
  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }
  const std::filesystem::path& at() const { return at_; }

 private:
  std::filesystem::path at_;
  bool mounted_ = false;
  std::string why_;
};

// An ext4 image at `image`, mounted at `at` through a loop device while this lives.
class LoopDisk {
 public:
  LoopDisk(std::filesystem::path image, std::filesystem::path at) : image_(std::move(image)), at_(std::move(at)) {
    std::filesystem::create_directories(at_);
    auto made = plat::testing::run_process("/sbin/mkfs.ext4", {"-q", "-F", image_.string(), "16M"});
    if (made.status != 0) {
      why_ = "cannot make an ext4 image (" + made.err + made.out + ")";
      return;
    }
    attach_and_mount();
  }
  ~LoopDisk() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
    mounted_ = false;
    detach(device_);
  }
  LoopDisk(const LoopDisk&) = delete;
  LoopDisk& operator=(const LoopDisk&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }

  // Unmounts the image and mounts it again through another loop device: the same inodes and bytes,
  // another device number.
  bool remount_through_another_device() {
    unmount();
    const std::string previous = device_;  // still attached, so the next device is another one
    attach_and_mount();
    detach(previous);
    return mounted_;
  }

 private:
  void attach_and_mount() {
    auto attached = plat::testing::run_process("/sbin/losetup", {"-f", "--show", image_.string()});
    if (attached.status != 0) {
      why_ = "cannot attach a loop device (" + attached.err + ")";
      return;
    }
    device_ = attached.out.substr(0, attached.out.find('\n'));
    if (::mount(device_.c_str(), at_.c_str(), "ext4", 0, nullptr) != 0) {
      why_ = std::string("cannot mount a loop device (") + std::strerror(errno) + ")";
      return;
    }
    mounted_ = true;
  }
  void unmount() {
    if (mounted_) ::umount2(at_.c_str(), 0);
    mounted_ = false;
  }
  static void detach(const std::string& device) {
    if (!device.empty()) plat::testing::run_process("/sbin/losetup", {"-d", device});
  }

  std::filesystem::path image_;
  std::filesystem::path at_;
  std::string device_;
  bool mounted_ = false;
  std::string why_;
};

// The device number of the file system `path` is on.
inline std::uint64_t device_of(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_dev) : 0;
}

// Moves `from` to `to`, also to another file system (where a rename cannot: copied, then removed).
inline void move_path(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::error_code ec;
  std::filesystem::rename(from, to, ec);
  if (!ec) return;
  if (ec != std::errc::cross_device_link) throw std::filesystem::filesystem_error("move", from, to, ec);
  std::filesystem::copy(from, to, std::filesystem::copy_options::recursive);
  std::filesystem::remove_all(from);
}

}  // namespace delivery_testing
