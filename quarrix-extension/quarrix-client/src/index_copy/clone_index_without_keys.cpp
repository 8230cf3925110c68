#include "quarrix-extension/quarrix-client/src/index_copy/clone_index_without_keys.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <span>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/error/error.hpp"
#include "platform/fs/path_within.hpp"
#include "quarrix-extension/quarrix-client/src/segment_packer/segment_packer.hpp"
#include "quarrix-extension/quarrix-client/src/staging_folder/staging_folder.hpp"
#include "quarrix/common/lock_spec.hpp"
#include "quarrix/src/directory/index_path.hpp"
#include "quarrix/src/directory/managed_directory.hpp"
#include "quarrix/src/directory/mmap_directory.hpp"
#include "quarrix/src/index/index.hpp"
#include "quarrix/src/index/index_reader.hpp"
#include "quarrix/src/index/meta_file.hpp"
#include "quarrix/src/indexer/index_writer.hpp"
#include "quarrix/src/indexer/merge_policy.hpp"
#include "quarrix/src/schema/term.hpp"

namespace quarrix::client {

namespace fs = std::filesystem;

namespace {

using Outcome = tl::expected<std::uint64_t, std::string>;

tl::unexpected<std::string> refuse(std::string text) { return tl::unexpected<std::string>(std::move(text)); }

std::string os_text(const std::error_code& ec) { return plat::errno_text(ec.value()); }

// One committed state of the source: meta.json, the managed list and the files of the segments
// meta.json names, each mapped under the source's meta lock, so that no writer of the source can
// remove them before they are copied.
struct SourceFiles {
  std::vector<std::pair<std::string, OwnedBytes>> files;
};

Result<SourceFiles> read_committed_files(const Index& index, const fs::path& folder) {
  auto lock = hold_committed_state(index);
  if (!lock) return fail(lock.error());
  auto meta = load_index_meta(index.directory(), index.inventory());
  if (!meta) return fail(meta.error());
  std::vector<std::string> names = {std::string(META_FILE_NAME()), ".managed.json"};
  for (const SegmentMeta& segment : meta->segments) {
    for (const SegmentComponent component : kAllSegmentComponents) {
      if (component == SegmentComponent::Delete && !segment.delete_opstamp()) continue;
      names.push_back(component_path(segment.id(), segment.delete_opstamp(), component).string());
    }
  }
  SourceFiles out;
  for (const std::string& name : names) {
    auto bytes = read_file_shared(folder / name);
    // A component the segment does not have (no positions), or no managed list.
    if (!bytes && bytes.error().kind() == IoErrorKind::NotFound && name != META_FILE_NAME()) continue;
    if (!bytes) return fail(QuarrixError(std::move(bytes.error())));
    out.files.emplace_back(name, std::move(*bytes));
  }
  return out;
}

// Writes the file new and syncs it.
IoStatus write_synced(const fs::path& path, std::span<const std::uint8_t> bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return io_fail(IoError::from_errno(errno));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t put = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) {
      const int err = errno;
      ::close(fd);
      return io_fail(IoError::from_errno(err));
    }
    done += static_cast<std::size_t>(put);
  }
  const bool synced = ::fsync(fd) == 0;
  const int err = errno;
  if (::close(fd) != 0 || !synced) return io_fail(IoError::from_errno(synced ? errno : err));
  return {};
}

// The path without trailing separators, so "a/b/" has the parent "a" like "a/b".
fs::path without_trailing_separators(const fs::path& path) {
  std::string text = path.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return fs::path(text);
}

// Deletes the keys in the copy and commits; the writer ends before this returns.
Status delete_keys(const Index& copy, Field field, const std::vector<std::string>& keys) {
  auto writer = IndexWriter::create(copy);
  if (!writer) return fail(writer.error());
  (*writer)->set_merge_policy(std::make_shared<NoMergePolicy>());
  for (const std::string& key : keys) (*writer)->delete_term(Term::from_field_text(field, key));
  if (auto committed = (*writer)->commit(); !committed) return fail(committed.error());
  return IndexWriter::finish(std::move(*writer));
}

Result<std::uint64_t> live_documents(const Index& index) {
  // Read once, with no reload thread left behind to take the meta lock in the copy later.
  auto reader = IndexReaderBuilder{index, ReloadMode::Manual}.try_build();
  if (!reader) return fail(reader.error());
  std::uint64_t count = 0;
  for (const auto& segment : reader->searcher().segment_readers()) count += segment->num_docs();
  return count;
}

// Fills the staging folder with the copy and deletes the keys in it.
Outcome fill_destination(const Index& source, const fs::path& canonical_source, const fs::path& destination, Field key,
                         const std::vector<std::string>& keys) {
  auto files = read_committed_files(source, canonical_source);
  if (!files) return refuse(files.error().text());
  for (const auto& [name, bytes] : files->files) {
    if (auto written = write_synced(destination / name, bytes.as_slice()); !written) return refuse(written.error().text());
  }
  auto copy = open_index_folder(destination);
  if (!copy) return refuse(copy.error().text());
  if (!keys.empty()) {
    if (auto deleted = delete_keys(*copy, key, keys); !deleted) return refuse(deleted.error().text());
  }
  auto count = live_documents(*copy);
  if (!count) return refuse(count.error().text());
  // The copy's own writer and reader left their lock files behind; like the source's, they are not
  // part of the copy.
  for (const LockSpec* lock : {&WRITER_LOCK(), &META_LOCK()}) {
    std::error_code ignored;
    fs::remove(destination / lock->path, ignored);
  }
  return *count;
}

}  // namespace

Outcome clone_index_without_keys(const fs::path& source, const fs::path& destination, const std::string& key_field,
                                 const std::vector<std::string>& keys) {
  if (keys.size() > kMaxReplacementKeys) return refuse("too many replacement keys");

  std::error_code ec;
  const fs::file_status source_status = fs::symlink_status(source, ec);
  if (ec) return refuse(os_text(ec));
  if (fs::is_symlink(source_status)) return refuse("source index must be a plain directory");
  const fs::path canonical_source = fs::canonical(source, ec);
  if (ec) return refuse(os_text(ec));

  const fs::path target = without_trailing_separators(destination);
  if (!target.has_relative_path()) return refuse("destination has no parent");
  // A destination of one relative component lies in the working directory.
  const fs::path parent = target.has_parent_path() ? target.parent_path() : fs::path(".");
  const fs::path canonical_parent = fs::canonical(parent, ec);
  if (ec) return refuse(os_text(ec));
  if (plat::path_is_within(canonical_parent, canonical_source)) return refuse("destination must be outside the source index");

  auto index = open_index_folder(canonical_source);
  if (!index) return refuse(index.error().text());
  const auto field = index->schema().get_field(key_field);
  if (!field) return refuse(QuarrixError::field_not_found(key_field).text());
  const FieldEntry& entry = index->schema().get_field_entry(*field);
  const auto* text = std::get_if<TextOptions>(&entry.options());
  if (entry.kind() != FieldKind::Text || text == nullptr || !text->indexing || text->indexing->tokenizer != "raw") {
    return refuse("replacement key must be an exact indexed string field");
  }

  if (fs::exists(fs::symlink_status(target, ec))) return refuse(os_text(std::make_error_code(std::errc::file_exists)));

  // Built in a staging folder beside the destination and renamed into place once complete.
  auto staging = StagingFolder::create(target, "clone");
  if (!staging) return refuse(staging.error().text());
  Outcome outcome = fill_destination(*index, canonical_source, staging->path(), *field, keys);
  if (!outcome) return outcome;
  if (auto published = staging->publish(); !published) {
    if (published.error().kind() == IoErrorKind::AlreadyExists) {
      return refuse(os_text(std::make_error_code(std::errc::file_exists)));
    }
    return refuse(published.error().text());
  }
  return outcome;
}

}  // namespace quarrix::client
