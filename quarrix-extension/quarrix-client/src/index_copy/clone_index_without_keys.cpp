#include "quarrix-extension/quarrix-client/src/index_copy/clone_index_without_keys.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/error/error.hpp"
#include "platform/fs/path_within.hpp"
#include "platform/fs/rename_into_place.hpp"
#include "quarrix/src/directory/unconfirmed_rename.hpp"
#include "platform/text/utf8.hpp"
#include "quarrix-extension/quarrix-client/src/segment_packer/segment_packer.hpp"
#include "quarrix-extension/quarrix-client/src/index_copy/unpublished_copy_directory.hpp"
#include "quarrix-extension/quarrix-client/src/new_index_folder/new_index_folder.hpp"
#include "quarrix-extension/quarrix-client/src/new_index_folder/unfinished_build.hpp"
#include "quarrix/common/lock_spec.hpp"
#include "quarrix/src/directory/index_path.hpp"
#include "quarrix/src/directory/managed_directory.hpp"
#include "quarrix/src/directory/managed_paths_file.hpp"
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
// meta.json names, each read under the source's meta lock, so that no writer of the source can remove
// them before they are copied.
struct SourceFiles {
  std::vector<std::uint8_t> meta;
  std::optional<std::vector<std::uint8_t>> managed_list;
  std::vector<std::pair<std::string, OwnedBytes>> segment_files;
};

Result<SourceFiles> read_committed_files(const Index& index, const fs::path& folder) {
  auto lock = hold_committed_state(index);
  if (!lock) return fail(lock.error());
  const Directory& files = index.directory().wrapped();
  SourceFiles out;
  auto meta_bytes = files.atomic_read(META_FILE_NAME());
  if (!meta_bytes) return fail(QuarrixError(std::move(meta_bytes.error())));
  out.meta = std::move(*meta_bytes);
  SegmentMetaInventory inventory;
  auto meta = load_index_meta(files, inventory);
  if (!meta) return fail(meta.error());
  if (auto list = files.atomic_read(std::string(MANAGED_FILEPATH))) {
    out.managed_list = std::move(*list);
  } else if (list.error().kind() != OpenReadError::Kind::FileDoesNotExist) {
    return fail(QuarrixError(std::move(list.error())));
  }
  for (const SegmentMeta& segment : meta->segments) {
    for (const SegmentComponent component : kAllSegmentComponents) {
      if (component == SegmentComponent::Delete && !segment.delete_opstamp()) continue;
      const std::string name = component_path(segment.id(), segment.delete_opstamp(), component).string();
      auto bytes = read_file_shared(folder / name);
      // A component the segment does not have (no positions).
      if (!bytes && bytes.error().kind() == IoErrorKind::NotFound) continue;
      if (!bytes) return fail(QuarrixError(std::move(bytes.error())));
      out.segment_files.emplace_back(name, std::move(*bytes));
    }
  }
  return out;
}

// The copy's managed list, written before any file it names: the source's own when it names every
// file copied (and meta.json), else one that does. A copy that does not finish is then cleared by the
// next writer of the folder as the builder's own.
IoResult<std::vector<std::uint8_t>> copy_managed_list(const SourceFiles& files) {
  std::set<std::string> names;
  if (files.managed_list) {
    auto listed = decode_managed_paths(
        std::string_view(reinterpret_cast<const char*>(files.managed_list->data()), files.managed_list->size()));
    if (listed) names = std::move(*listed);
  }
  bool complete = files.managed_list.has_value() && names.contains(META_FILE_NAME().string());
  for (const auto& [name, bytes] : files.segment_files) complete = complete && names.contains(name);
  if (complete) return *files.managed_list;
  names.insert(META_FILE_NAME().string());
  for (const auto& [name, bytes] : files.segment_files) names.insert(name);
  auto text = encode_managed_paths(std::vector<std::string>(names.begin(), names.end()));
  if (!text) return io_fail(text.error());
  return std::vector<std::uint8_t>(text->begin(), text->end());
}

// Writes the file new through the folder's directory and syncs it.
IoStatus write_synced(const Directory& folder, const std::string& name, std::span<const std::uint8_t> bytes) {
  auto handle = folder.open_write(name);
  if (!handle) {
    const SharedIoError& io = handle.error().io();
    return io_fail(io ? *io : IoError(IoErrorKind::AlreadyExists, name + " already exists"));
  }
  if (auto written = handle->write_all(bytes); !written) return written;
  return handle->terminate();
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

// Fills the destination with the unpublished copy and deletes the keys in it.
Outcome fill_destination(const Index& source, const fs::path& canonical_source, const MmapDirectory& destination,
                         Field key, const std::vector<std::string>& keys) {
  auto files = read_committed_files(source, canonical_source);
  if (!files) return refuse(files.error().text());
  auto list = copy_managed_list(*files);
  if (!list) return refuse(list.error().text());
  const UnpublishedCopyDirectory unpublished(destination.box_clone());
  if (auto written = unpublished.atomic_write(std::string(MANAGED_FILEPATH), *list); !written) {
    return refuse(written.error().text());
  }
  for (const auto& [name, bytes] : files->segment_files) {
    if (auto written = write_synced(unpublished, name, bytes.as_slice()); !written) return refuse(written.error().text());
  }
  if (auto written = unpublished.atomic_write(META_FILE_NAME(), files->meta); !written) {
    return refuse(written.error().text());
  }
  auto managed = ManagedDirectory::wrap(unpublished.box_clone());
  if (!managed) return refuse(managed.error().text());
  SegmentMetaInventory inventory;
  auto meta = load_index_meta(*managed, inventory);
  if (!meta) return refuse(meta.error().text());
  const Index copy = Index::from_parts(std::move(*managed), *meta, inventory);
  if (!keys.empty()) {
    if (auto deleted = delete_keys(copy, key, keys); !deleted) return refuse(deleted.error().text());
  }
  return live_documents(copy).map_error([](const QuarrixError& error) { return error.text(); });
}

std::string exists_text() { return os_text(std::make_error_code(std::errc::file_exists)); }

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

  // The destination is absent, or an empty folder (what an unfinished copy or merge left there counts
  // as empty); a refused one is not touched.
  if (fs::exists(fs::symlink_status(target, ec))) {
    auto content = fs::is_directory(fs::status(target, ec)) ? inspect_new_index_folder(target)
                                                             : IoResult<FolderContent>(FolderContent::Foreign);
    if (!content || *content != FolderContent::Clear) return refuse(exists_text());
  }

  // Built in the destination itself under its writer lock, published by renaming its meta.json into place.
  auto folder = NewIndexFolder::prepare(target);
  if (!folder) return refuse(folder.error().text());
  auto opened = MmapDirectory::open(folder->path());
  if (!opened) return refuse(QuarrixError(opened.error()).text());
  const MmapDirectory& files = *opened;
  const auto had_lock_file = [&](const LockSpec& lock) { return files.exists(lock.path).value_or(true); };
  const bool had_writer_lock = had_lock_file(WRITER_LOCK());
  const bool had_meta_lock = had_lock_file(META_LOCK());
  auto lock = files.acquire_lock(WRITER_LOCK());
  if (!lock) return refuse(QuarrixError::lock_failure(lock.error(), std::nullopt).text());
  // The lock files the copy made are no part of it. The meta lock file goes before the copy is
  // published (nobody can hold it on an unpublished folder without the writer lock); the writer lock
  // file only once the copy is in place or what it wrote is cleared, so no other writer can start in
  // the folder meanwhile.
  const auto remove_own_meta_lock_file = [&] {
    if (!had_meta_lock) (void)files.delete_file(META_LOCK().path);
  };
  const auto remove_own_lock_files = [&] {
    remove_own_meta_lock_file();
    if (!had_writer_lock) (void)files.delete_file(WRITER_LOCK().path);
  };
  auto content = clear_unfinished_build(folder->path());
  if (!content || *content != FolderContent::Clear) {
    remove_own_lock_files();
    return refuse(content ? exists_text() : content.error().text());
  }

  Outcome outcome = fill_destination(*index, canonical_source, files, *field, keys);
  std::optional<plat::PlaceOutcome> placed;
  if (outcome) {
    remove_own_meta_lock_file();
    const int dir_fd = ::open(folder->path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    placed = dir_fd < 0 ? plat::PlaceOutcome{errno, 0}
                        : plat::rename_into_place(dir_fd, std::string(kUnpublishedMetaName),
                                                  META_FILE_NAME().string(), plat::PlaceMode::CreateNew);
    if (dir_fd >= 0) ::close(dir_fd);
    if (placed->error != 0) outcome = refuse(placed->error == EEXIST ? exists_text() : plat::errno_text(placed->error));
  }
  if (!outcome) {
    // Nothing was published: what the copy wrote goes again, and the folder when it made it.
    (void)clear_unfinished_build(folder->path());
    remove_own_lock_files();
    return outcome;
  }
  remove_own_lock_files();
  folder->keep();
  if (placed->unconfirmed_sync_error != 0) warn_unconfirmed_rename(folder->path(), placed->unconfirmed_sync_error);
  return outcome;
}

}  // namespace quarrix::client
