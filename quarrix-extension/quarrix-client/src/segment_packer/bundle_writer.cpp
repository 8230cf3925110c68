/*
 * Lays out a bundle as the entries' bytes in the order given, followed by a footer block of fixed
 * size. Offsets come from the entry lengths before any byte is output, so the table is right only
 * while the same entries are then output in the same order; callers that want them sorted must
 * sort first. The buffer form and the descriptor form share the footer code, and the file form
 * wraps the descriptor form in a temporary file, a sync and a rename.
 */
#include "quarrix-extension/quarrix-client/src/segment_packer/bundle_writer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>

#include "platform/fs/rename_into_place.hpp"
#include "quarrix/src/directory/unconfirmed_rename.hpp"
#include "platform/json/json_string.hpp"
#include "quarrix-extension/quarrix-client/src/byte_source/bundle_footer.hpp"

namespace quarrix::client {
namespace {

IoStatus write_all(int fd, const std::uint8_t* data, std::size_t size) {
  while (size > 0) {
    // One call asks for at most 1 GiB; a short write just moves the pointer on and loops.
    const ssize_t n = ::write(fd, data, std::min<std::size_t>(size, std::size_t{1} << 30));
    if (n < 0) {
      if (errno == EINTR) continue;
      return io_fail(IoError::from_errno(errno));
    }
    // Without this a write that makes no progress would loop forever.
    if (n == 0) return io_fail(IoError::write_zero());
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

// A name for the temporary file beside the output `name`: a dot file, so folder collectors pass it over.
std::string temporary_beside(const std::string& name) {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 rng(std::random_device{}());
  std::string suffix;
  // sizeof counts the terminating zero, hence the - 1, which leaves 36 characters to draw from.
  for (int i = 0; i < 8; ++i) suffix += kChars[rng() % (sizeof(kChars) - 1)];
  return "." + name + ".tmp" + suffix;
}

// Owns a descriptor and closes it at scope end. The destructor drops the result, so a writer that
// must learn of a failed close calls close() itself.
class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser() {
    if (fd_ >= 0) ::close(fd_);
  }
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;
  IoStatus close() {
    const int fd = fd_;
    // Cleared before the call, so the destructor cannot close the same number again after it may
    // have been reused.
    fd_ = -1;
    if (::close(fd) != 0 && errno != EINTR) return io_fail(IoError::from_errno(errno));
    return {};
  }

 private:
  int fd_;
};


}  // namespace

std::string serialize_bundle_footer(const BundleFooter& footer) {
  std::string out = "{\"version\":" + std::to_string(footer.version) +
                    ",\"footer_size\":" + std::to_string(footer.footer_size) + ",\"files\":[";
  bool first = true;
  for (const BundleFileEntry& file : footer.files) {
    if (!first) out += ',';
    first = false;
    out += "{\"name\":";
    plat::json::append_quoted(out, file.name);
    out += ",\"offset\":" + std::to_string(file.offset) + ",\"length\":" + std::to_string(file.length) + "}";
  }
  out += "]}";
  return out;
}

void sort_bundle_entries(std::vector<BundleEntry>& entries) {
  // std::string compares as unsigned bytes through char_traits<char>::compare (memcmp).
  std::stable_sort(entries.begin(), entries.end(),
                   [](const BundleEntry& a, const BundleEntry& b) { return a.name < b.name; });
}

BundleFooter bundle_footer_for(const std::vector<BundleEntry>& entries) {
  BundleFooter footer;
  footer.files.reserve(entries.size());
  std::uint64_t offset = 0;
  for (const BundleEntry& entry : entries) {
    // Entries of 12 and 5 bytes get offsets 0 and 12. An empty entry has the same offset as the
    // one after it.
    footer.files.push_back({entry.name, offset, entry.bytes.len()});
    offset += entry.bytes.len();
  }
  return footer;
}

IoResult<std::vector<std::uint8_t>> bundle_footer_block(const BundleFooter& footer) {
  const std::string json = serialize_bundle_footer(footer);
  if (json.size() > kBundleFooterSize) {
    return io_fail(IoError::invalid_data("footer JSON (" + std::to_string(json.size()) +
                                         " bytes) exceeds max footer size (" + std::to_string(kBundleFooterSize) +
                                         " bytes)"));
  }
  // The zero fill supplies the padding; a JSON of exactly 65536 bytes fits and leaves none.
  std::vector<std::uint8_t> block(kBundleFooterSize, 0);
  std::memcpy(block.data(), json.data(), json.size());
  return block;
}

IoResult<BundleFooter> assemble_bundle(const std::vector<BundleEntry>& entries, std::vector<std::uint8_t>& out) {
  // Offsets count from the first byte appended, so if the buffer already holds data they are
  // relative to its old end.
  BundleFooter footer = bundle_footer_for(entries);
  auto block = bundle_footer_block(footer);
  if (!block) return io_fail(block.error());
  std::size_t total = block->size();
  for (const BundleEntry& entry : entries) total += entry.bytes.len();
  out.reserve(out.size() + total);
  for (const BundleEntry& entry : entries) {
    const auto bytes = entry.bytes.as_slice();
    out.insert(out.end(), bytes.begin(), bytes.end());
  }
  out.insert(out.end(), block->begin(), block->end());
  return footer;
}

IoResult<BundleFooter> write_bundle_footer(int fd, const std::vector<BundleEntry>& entries) {
  BundleFooter footer = bundle_footer_for(entries);
  auto block = bundle_footer_block(footer);
  if (!block) return io_fail(block.error());
  // Writing starts at the descriptor's current position. A failure partway leaves what was
  // written, and the caller has to discard it.
  for (const BundleEntry& entry : entries) {
    if (auto w = write_all(fd, entry.bytes.data(), entry.bytes.len()); !w) return io_fail(w.error());
  }
  if (auto w = write_all(fd, block->data(), block->size()); !w) return io_fail(w.error());
  return footer;
}

IoResult<BundleFooter> write_bundle_file(const std::filesystem::path& output, const std::vector<BundleEntry>& entries) {
  // A bare file name has an empty parent, which stands for the current folder.
  const std::filesystem::path folder_path = output.parent_path().empty() ? "." : output.parent_path();
  const int folder_fd = ::open(folder_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder_fd < 0) return io_fail(IoError::from_errno(errno));
  FdCloser folder(folder_fd);
  const std::string name = output.filename().string();
  std::string temporary;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    temporary = temporary_beside(name);
    // O_EXCL makes the call fail rather than open a file that is already there; only that clash
    // leads to another name, up to 16 times.
    fd = ::openat(folder_fd, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0 && errno != EEXIST) return io_fail(IoError::from_errno(errno));
  }
  if (fd < 0) return io_fail(IoError::from_errno(EEXIST));
  FdCloser closer(fd);
  // The error is built before this runs, so unlinkat cannot overwrite the errno it was made from.
  auto fail_removing = [&](IoError error) -> IoResult<BundleFooter> {
    ::unlinkat(folder_fd, temporary.c_str(), 0);
    return io_fail(std::move(error));
  };
  auto footer = write_bundle_footer(fd, entries);
  if (!footer) return fail_removing(footer.error());
  // The contents must be on disk before the rename, or a crash could leave the output name on an
  // incomplete file.
  if (::fsync(fd) != 0) return fail_removing(IoError::from_errno(errno));
  if (auto c = closer.close(); !c) return fail_removing(c.error());
  // The old bundle stays until the new one is known to be in place: a failed sync after the rename
  // puts it back.
  const auto placed = plat::rename_into_place(folder_fd, temporary, name, plat::PlaceMode::Replace);
  if (placed.error != 0) return io_fail(IoError::from_errno(placed.error));
  if (placed.unconfirmed_sync_error != 0) warn_unconfirmed_rename(output, placed.unconfirmed_sync_error);
  return footer;
}

}  // namespace quarrix::client
