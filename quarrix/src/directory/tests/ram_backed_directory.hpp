/*
 * Passes each overridden call to one RAM directory held by value, with arguments and results
 * unchanged. A derived test directory overrides the call it wants to alter and still has working
 * storage for the others; calls not overridden here keep the behaviour of the Directory base.
 */
#pragma once
// Test support: a directory that hands its calls on to a RAM directory, for test directories that
// change only one or two of them.

#include <filesystem>
#include <utility>

#include "quarrix/src/directory/ram_directory.hpp"

namespace quarrix::test_support {

class RamBackedDirectory : public Directory {
 public:
  RamBackedDirectory() = default;
  // Lets a test fill a RAM directory first and then put it behind the altered calls.
  explicit RamBackedDirectory(RamDirectory ram) : ram_(std::move(ram)) {}

  tl::expected<SharedFileHandle, OpenReadError> get_file_handle(const std::filesystem::path& p) const override {
    return ram_.get_file_handle(p);
  }
  tl::expected<void, DeleteFileError> delete_file(const std::filesystem::path& p) const override {
    return ram_.delete_file(p);
  }
  tl::expected<bool, OpenReadError> exists(const std::filesystem::path& p) const override { return ram_.exists(p); }
  tl::expected<WriteHandle, OpenWriteError> open_write(const std::filesystem::path& p) const override {
    return ram_.open_write(p);
  }
  tl::expected<std::vector<std::uint8_t>, OpenReadError> atomic_read(const std::filesystem::path& p) const override {
    return ram_.atomic_read(p);
  }
  IoStatus atomic_write(const std::filesystem::path& p, ByteSpan data) const override {
    return ram_.atomic_write(p, data);
  }
  IoStatus sync_directory() const override { return ram_.sync_directory(); }
  Result<WatchRegistration> watch(WatchCallbackFn callback) const override { return ram_.watch(std::move(callback)); }

 protected:
  // Protected so that an override can do its own step and then continue with the real operation on
  // the same files.
  RamDirectory ram_;
};

}  // namespace quarrix::test_support
